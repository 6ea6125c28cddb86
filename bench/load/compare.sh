#!/usr/bin/env bash
# Side-by-side figures of the whole Bridge, run by hand (not in CI):
#   - idle memory: resident (VmRSS), private dirty, private (clean + dirty) and proportional (Pss);
#   - the relay against nginx as a reverse proxy, both in front of the same upstream, in the two
#     ways an upstream may serve: "close" answers every request with Connection: close, as the
#     game's own server does, so every read opens a new upstream connection; "keepalive" keeps
#     them open. The upstream is nginx serving the simulator's replies (see start_standin). Per
#     mode, with the same wrk client and load in alternating rounds: requests/s, p50, p99 and the
#     CPU time (user + system) each proxy spends per request; then the latency each proxy adds
#     for one keep-alive client (wrk -t1 -c1 reading /state directly, through the Bridge and
#     through nginx, in alternating slices);
#   - the time from spawning the Bridge to its ready line with an empty store (bench/startup).
# Every figure of several rounds or slices is their median; ratios are the Bridge's over nginx's.
#
#   TAVRIN_BUILD_DIR=build-bench bash bench/load/compare.sh [seconds=10] [rounds=3] [connections=16] [slices=5] [modes="close keepalive"]
#
# nginx settings, chosen to match what the Bridge does where they can: as many worker processes as
# cores (nginx's usual setting; the Bridge's event loop is one thread), keep-alive to the clients
# and to the upstream with the same number of idle upstream connections in total the relay's
# client keeps (4; nginx's keepalive counts per worker, so each worker keeps 4 / workers), whole
# replies buffered before sending (as the relay does), no access log (the Bridge logs no requests).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk nginx curl unshare ip pgrep
enter_private_network "$@"
SECONDS_LOAD=${1:-10}
ROUNDS=${2:-3}
CONNECTIONS=${3:-16}
LATENCY_SLICES=${4:-5}
MODES=${5:-close keepalive}
LATENCY_SECONDS=2
IDLE_SETTLE_SECONDS=3
# Goals, Bridge over nginx.
THROUGHPUT_GOAL=1.0
CPU_GOAL=1.0
ADDED_LATENCY_GOAL=1.1
# "met" or "MISSED": value, comparison (<, <= or >=), limit.
verdict() {
  awk -v v="$1" -v op="$2" -v limit="$3" \
    'BEGIN {ok = op == "<" ? v < limit : op == "<=" ? v <= limit : v >= limit; print ok ? "met" : "MISSED"}'
}

DIRECT_URL=http://127.0.0.1:8111/state
# All three get the same request; only the Bridge needs the Origin.
wrk_get() { wrk -H "Origin: $ORIGIN" "$@"; }

idle_memory() {
  start_standin keepalive
  flush_program_pages "$BUILD/tavrin-bridge"
  start_bridge
  sleep "$IDLE_SETTLE_SECONDS"  # past discovery's first probes
  local rss dirty private pss
  rss=$(rss_kib "$BRIDGE_PID")
  dirty=$(private_dirty_kib "$BRIDGE_PID")
  private=$(private_kib "$BRIDGE_PID")
  pss=$(pss_kib "$BRIDGE_PID")
  echo "idle memory: private dirty $(mib "$dirty") (goal <= 1.5 MiB: $(verdict "$dirty" '<=' 1536))," \
    "resident $(mib "$rss") (goal <= 10 MiB: $(verdict "$rss" '<=' 10240)), proportional (PSS) $(mib "$pss");" \
    "private clean and dirty $(mib "$private")"
  stop_process "$BRIDGE_PID"
  stop_process "$STANDIN_PID"
}


# One load round: results folder, name, url, then the processes whose CPU time is counted.
# Appends "req/s p50-ms p99-ms requests ticks" to <folder>/load-<name>.
load_round() {
  local results=$1 name=$2 url=$3; shift 3
  local before after
  before=$(cpu_ticks "$@")
  wrk_get -t2 -c"$CONNECTIONS" -d"${SECONDS_LOAD}s" --latency "$url" >"$results/wrk-$name.txt"
  after=$(cpu_ticks "$@")
  parse_wrk "$results/wrk-$name.txt"
  local ticks=$((after - before))
  printf '  %-7s %10s req/s  p50 %-9s p99 %-9s errors %s  CPU %s us/request\n' "$name" "$WRK_RPS" "$WRK_P50" \
    "$WRK_P99" "$WRK_ERRORS" "$(cpu_micros_per_request "$ticks" "$WRK_REQUESTS")"
  echo "$WRK_RPS $(wrk_time "$WRK_P50" ms) $(wrk_time "$WRK_P99" ms) $WRK_REQUESTS $ticks" >>"$results/load-$name"
  LOAD_ERRORS=$((LOAD_ERRORS + WRK_ERRORS))
}
column_of() { awk -v c="$2" '{print $c}' "$1"; }
column_sum() { awk -v c="$2" '{s += $c} END {print s}' "$1"; }
# Per-round ratios Bridge/nginx of one column.
round_ratios() { paste -d' ' "$1/load-bridge" "$1/load-nginx" | awk -v c="$2" '{printf "%.3f\n", $c / $(c + 5)}'; }

# One latency slice: results folder, name, url. Appends the median latency in microseconds to
# <folder>/latency-<name>.
latency_slice() {
  wrk_get -t1 -c1 -d"${LATENCY_SECONDS}s" --latency "$3" >"$1/wrk-latency-$2.txt"
  parse_wrk "$1/wrk-latency-$2.txt"
  echo "$(wrk_time "$WRK_P50" us)" >>"$1/latency-$2"
  LOAD_ERRORS=$((LOAD_ERRORS + WRK_ERRORS))
}

# Everything of one upstream mode; leaves "throughput cpu added p99 errors peak-KiB" in
# <folder>/ratios.
measure_mode() {
  local mode=$1 results="$WORK/mode-$1"
  mkdir -p "$results"
  start_standin "$mode"
  start_bridge
  start_nginx_proxy "$(nproc)" "${NGINX_IDLE_UPSTREAM:-4}"
  local bridge_url=http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state
  echo "upstream mode $mode: relay of /state, $CONNECTIONS connections, ${SECONDS_LOAD} s per round, $ROUNDS rounds"
  # Warm both paths (discovery, upstream connections).
  wrk_get -t1 -c4 -d1s "$bridge_url" >/dev/null
  wrk_get -t1 -c4 -d1s "$NGINX_URL" >/dev/null
  reset_peak_rss "$BRIDGE_PID"
  LOAD_ERRORS=0
  for _ in $(seq "$ROUNDS"); do
    load_round "$results" bridge "$bridge_url" "$BRIDGE_PID"
    load_round "$results" nginx "$NGINX_URL" "${NGINX_PIDS[@]}"
  done
  local peak
  peak=$(peak_rss_kib "$BRIDGE_PID")
  local name
  for name in bridge nginx; do
    printf '  median of %-7s %10s req/s  p50 %-9s p99 %-9s CPU %s us/request over all rounds\n' "$name" \
      "$(column_of "$results/load-$name" 1 | median)" "$(column_of "$results/load-$name" 2 | median)ms" \
      "$(column_of "$results/load-$name" 3 | median)ms" \
      "$(cpu_micros_per_request "$(column_sum "$results/load-$name" 5)" "$(column_sum "$results/load-$name" 4)")"
  done
  local throughput p99 cpu
  throughput=$(round_ratios "$results" 1 | median)
  p99=$(round_ratios "$results" 3 | median)
  cpu=$(awk -v bt="$(column_sum "$results/load-bridge" 5)" -v bn="$(column_sum "$results/load-bridge" 4)" \
    -v nt="$(column_sum "$results/load-nginx" 5)" -v nn="$(column_sum "$results/load-nginx" 4)" \
    'BEGIN {printf "%.3f", (bt / bn) / (nt / nn)}')
  echo "  rounds' throughput ratios $(round_ratios "$results" 1 | paste -sd' '); p99 ratios $(round_ratios "$results" 3 | paste -sd' ')"

  echo "  latency of /state, one keep-alive client, $LATENCY_SLICES slices of ${LATENCY_SECONDS} s alternating direct, Bridge, nginx"
  for _ in $(seq "$LATENCY_SLICES"); do
    latency_slice "$results" direct "$DIRECT_URL"
    latency_slice "$results" bridge "$bridge_url"
    latency_slice "$results" nginx "$NGINX_URL"
  done
  for name in direct bridge nginx; do echo "    $name p50 per slice (us): $(paste -sd' ' "$results/latency-$name")"; done
  local added
  added=$(awk -v d="$(median <"$results/latency-direct")" -v b="$(median <"$results/latency-bridge")" \
    -v n="$(median <"$results/latency-nginx")" 'BEGIN {
      printf "  added at the median: Bridge %+.1f us, nginx %+.1f us\n", b - d, n - d > "/dev/stderr"
      if (n > d) printf "%.3f", (b - d) / (n - d); else print "n/a" }')
  echo "$throughput $cpu $added $p99 $LOAD_ERRORS $peak" >"$results/ratios"
  stop_process "$BRIDGE_PID"
  stop_process "$NGINX_PID"
  stop_process "$STANDIN_PID"
}

idle_memory
for mode in $MODES; do measure_mode "$mode"; done

echo
echo "summary, Bridge / nginx (goals: throughput >= $THROUGHPUT_GOAL, CPU per request <= $CPU_GOAL, added p50 <= $ADDED_LATENCY_GOAL)"
printf '  %-10s %-18s %-18s %-18s %-8s %-7s %s\n' upstream throughput "CPU per request" "added p50" p99 errors "peak resident"
for mode in $MODES; do
  read -r throughput cpu added p99 errors peak <"$WORK/mode-$mode/ratios"
  printf '  %-10s %-18s %-18s %-18s %-8s %-7s %s\n' "$mode" \
    "$throughput $(verdict "$throughput" '>=' "$THROUGHPUT_GOAL")" "$cpu $(verdict "$cpu" '<=' "$CPU_GOAL")" \
    "$added $( [ "$added" = n/a ] && echo - || verdict "$added" '<=' "$ADDED_LATENCY_GOAL")" "$p99" "$errors" \
    "$(mib "$peak") ($(verdict "$peak" '<' 32768) < 32 MiB)"
done

if [ -x "$BUILD/bench/startup/startup_time" ]; then
  "$BUILD/bench/startup/startup_time" "$BUILD/tavrin-bridge" 21
else
  echo "start-up: build the bench targets (-DTAVRIN_BUILD_BENCH=ON) for bench/startup"
fi
