#!/usr/bin/env bash
# Two builds of the Bridge under the same relay load, in alternating rounds, so that a change's
# effect on CPU per request and throughput shows apart from the machine's drift: the same wrk load
# as compare.sh, against the same nginx stand-in of the game, each program first in every other pair.
#
#   bash bench/load/versus.sh BEFORE_PROGRAM AFTER_PROGRAM [seconds=8] [rounds=5] [connections=16] [mode=close|keepalive]
#
# Prints each round and the medians, with after / before ratios (CPU below 1 is a saving).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk nginx curl unshare ip
enter_private_network "$@"
BEFORE=$(realpath "$1")
AFTER=$(realpath "$2")
SECONDS_LOAD=${3:-8}
ROUNDS=${4:-5}
CONNECTIONS=${5:-16}
MODE=${6:-close}

start_standin "$MODE"
# One round of one program: appends "req/s cpu-us-per-request" to $WORK/<name>.
round() {
  local name=$1 program=$2
  start_bridge "$program"
  local url=http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state
  wrk -t1 -c4 -d1s -H "Origin: $ORIGIN" "$url" >/dev/null
  local before after
  before=$(cpu_ticks "$BRIDGE_PID")
  wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_LOAD}s" -H "Origin: $ORIGIN" "$url" >"$WORK/wrk-$name.txt"
  after=$(cpu_ticks "$BRIDGE_PID")
  stop_process "$BRIDGE_PID"
  parse_wrk "$WORK/wrk-$name.txt"
  local micros
  micros=$(cpu_micros_per_request "$((after - before))" "$WRK_REQUESTS")
  printf '  %-6s %10s req/s  CPU %6s us/request  errors %s\n' "$name" "$WRK_RPS" "$micros" "$WRK_ERRORS"
  echo "$WRK_RPS $micros" >>"$WORK/$name"
}

echo "relay of /state ($MODE upstream), $CONNECTIONS connections, $SECONDS_LOAD s per round, $ROUNDS rounds"
# Each program goes first in every other pair: a round runs a little slower after another's
# load (thousands of the upstream's connections are still closing), which would otherwise count
# against the one that always goes second.
for i in $(seq "$ROUNDS"); do
  if ((i % 2)); then
    round before "$BEFORE"
    round after "$AFTER"
  else
    round after "$AFTER"
    round before "$BEFORE"
  fi
done
for column in 1 2; do
  before=$(awk -v c="$column" '{print $c}' "$WORK/before" | median)
  after=$(awk -v c="$column" '{print $c}' "$WORK/after" | median)
  label=$([ "$column" = 1 ] && echo "throughput (req/s)" || echo "CPU per request (us)")
  awk -v l="$label" -v b="$before" -v a="$after" 'BEGIN {printf "  %-22s before %9.1f  after %9.1f  after/before %.3f\n", l, b, a, a / b}'
done
