#!/usr/bin/env bash
# Load checks of the whole Bridge, run by hand (not in CI):
#   1. 64 connections relaying /state from extui-sim for 30 s: error replies (must be none) and
#      the Bridge's peak resident memory;
#   2. 2,000 idle connections held open while ordinary requests still succeed;
#   3. a 256 MiB object read and then uploaded slowly, with the growth of the Bridge's resident
#      memory while it streams (goal: under 4 MiB each way).
#
#   TAVRIN_BUILD_DIR=build bash bench/load/run.sh [seconds=30] [rate=32M]
#
# Needs a build with the tests (for tavrin-bridge-under-test, whose terrain store takes its key
# from the environment), wrk and curl. Runs inside a network namespace of its own (unshare -n),
# where extui-sim owns port 8111.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk curl unshare ip
enter_private_network "$@"
SECONDS_LOAD=${1:-30}
RATE=${2:-32M}
failed=0
verdict() { if [ "$1" = ok ]; then echo "  -> ok"; else echo "  -> MISSED: $2"; failed=1; fi; }

start_simulator
start_bridge
echo "Bridge pid $BRIDGE_PID on port $BRIDGE_PORT; idle RSS $(mib "$(rss_kib "$BRIDGE_PID")") (anonymous $(mib "$(anon_kib "$BRIDGE_PID")"), the rest shared library pages)"

echo "1. 64 connections relaying /state for ${SECONDS_LOAD} s"
reset_peak_rss "$BRIDGE_PID"
wrk -t2 -c64 -d"${SECONDS_LOAD}s" --latency -H "Origin: $ORIGIN" \
  "http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state" >"$WORK/wrk-relay.txt"
peak=$(peak_rss_kib "$BRIDGE_PID")
parse_wrk "$WORK/wrk-relay.txt"
echo "  $WRK_RPS requests/s, p50 $WRK_P50, p99 $WRK_P99, errors $WRK_ERRORS, peak RSS $(mib "$peak")"
[ "$WRK_ERRORS" -eq 0 ] && verdict ok || verdict no "error replies"
[ "$peak" -lt $((32 * 1024)) ] && verdict ok || verdict no "RSS under load over 32 MiB"

echo "2. 2,000 idle connections while ordinary requests go on"
(
  # One process holding the connections open until it is stopped.
  for i in $(seq 2000); do exec {fd}<>"/dev/tcp/127.0.0.1/$BRIDGE_PORT" || { echo "open failed at $i" >"$WORK/held"; exit; }; done
  echo "opened" >"$WORK/held"
  exec sleep 600
) &
holder=$!
for _ in $(seq 600); do [ -s "$WORK/held" ] && break; sleep 0.1; done
opened=$(cat "$WORK/held")
established=$(ss -Htn state established "( dport = :$BRIDGE_PORT )" | wc -l)
wrk -t1 -c16 -d5s -H "Origin: $ORIGIN" "http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state" >"$WORK/wrk-idle.txt"
parse_wrk "$WORK/wrk-idle.txt"
health=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$BRIDGE_PORT/healthz")
echo "  $opened: $established connections held; 16 others: $WRK_RPS requests/s, errors $WRK_ERRORS; /healthz $health;" \
  "RSS $(mib "$(rss_kib "$BRIDGE_PID")")"
[ "$established" -ge 2000 ] && [ "$WRK_ERRORS" -eq 0 ] && [ "$health" = 200 ] && verdict ok || verdict no "requests failed"
kill "$holder"; wait "$holder" 2>/dev/null || true
stop_process "$BRIDGE_PID"

echo "3. a 256 MiB object streamed at $RATE/s each way"
pack="$WORK/pack"
mkdir -p "$pack/grids"
head -c 268435456 /dev/urandom >"$pack/grids/big.bth"
echo "big big.bth" >"$pack/maps.txt"
tool="$BUILD/tools/terrain-pack/tavrin-terrain-pack"
key=$("$tool" keygen --private-key "$pack/key.pem")
"$tool" build --grids "$pack/grids" --maps "$pack/maps.txt" --out "$pack/out" --pack-id load --key-id tavrin-offline-2026-v1 \
  --private-key "$pack/key.pem" >/dev/null
# A store that already holds the signed catalog, the selection and the objects.
home="$WORK/home-stream"
store="$home/cache/Tavrin/TavrinTerrain"
mkdir -p "$store/objects" "$home/run"
cp "$pack/out/terrain_manifest.json" "$store/terrain-catalog.json"
printf '{"schema_version":1,"map_ids":["big"]}' >"$store/terrain-selection.json"
for object in "$pack/out/objects/"*; do ln "$object" "$store/objects/$(sha256sum <"$object" | cut -c1-64)"; done
digest=$(sha256sum <"$pack/grids/big.bth" | cut -c1-64)
# Nothing answers the manifest address, so the restored catalog stays in use.
start_logged bridge env XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" DISPLAY= WAYLAND_DISPLAY= \
  TAVRIN_TEST_MANIFEST_URL=http://127.0.0.1:9/downloads/terrain/terrain_manifest.json TAVRIN_TEST_TERRAIN_KEY="$key" \
  "$BUILD/tavrin-bridge-under-test" -listen=127.0.0.1:0
BRIDGE_PID=$LAST_PID
for _ in $(seq 200); do
  BRIDGE_PORT=$(sed -n 's/.*ready address=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/bridge.log"); [ -n "$BRIDGE_PORT" ] && break; sleep 0.05
done
url="http://127.0.0.1:$BRIDGE_PORT/api/v1/cache/objects/$digest"
for direction in read upload; do
  before=$(rss_kib "$BRIDGE_PID")
  reset_peak_rss "$BRIDGE_PID"
  if [ "$direction" = read ]; then
    code=$(curl -s --limit-rate "$RATE" -o "$WORK/read.bin" -w '%{http_code}' -H "Origin: $ORIGIN" "$url")
    cmp -s "$WORK/read.bin" "$pack/grids/big.bth" || code="$code (content differs)"
    rm -f "$WORK/read.bin"
  else
    code=$(curl -s --limit-rate "$RATE" -o /dev/null -w '%{http_code}' -H "Origin: $ORIGIN" -T "$pack/grids/big.bth" "$url")
  fi
  peak=$(peak_rss_kib "$BRIDGE_PID")
  growth=$((peak - before))
  echo "  $direction: HTTP $code, RSS $(mib "$before") before, peak $(mib "$peak"), growth $(mib "$growth")"
  [ "$growth" -lt 4096 ] && verdict ok || verdict no "growth over 4 MiB"
done
stop_process "$BRIDGE_PID"
exit $failed
