#!/usr/bin/env bash
# Where the Bridge spends its CPU while relaying: records it with perf under compare.sh's relay
# load (wrk reading /state through the Bridge from the nginx stand-in of the game) and prints the
# functions with the most samples of their own, then the same by shared object. Then splits the
# CPU time per request of the Bridge and of nginx as a reverse proxy into user and system time,
# and counts the system calls per relayed request of the Bridge and, for reference, of nginx's
# worker under the same load (strace -c, which slows both alike).
#
#   TAVRIN_BUILD_DIR=build-bench bash bench/load/profile.sh [seconds=8] [connections=16] [mode=close|keepalive] [perf.data to keep]
#
# Call stacks are unwound from DWARF (the build keeps no frame pointers), at a low frequency to
# keep the recording small.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk perf strace nginx curl unshare ip pgrep
enter_private_network "$@"
SECONDS_LOAD=${1:-8}
CONNECTIONS=${2:-16}
MODE=${3:-close}
DATA=${4:-$WORK/perf.data}
THREADS=$(( CONNECTIONS < 2 ? 1 : 2 ))

start_standin "$MODE"
start_bridge
url=http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state
wrk -t1 -c4 -d1s -H "Origin: $ORIGIN" "$url" >/dev/null
# The load runs a second longer than the recording on each side.
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$((SECONDS_LOAD + 2))s" -H "Origin: $ORIGIN" "$url" >"$WORK/wrk.txt" &
LOAD_PID=$!
PIDS+=("$LOAD_PID")
sleep 1
perf record -q -F 499 --call-graph dwarf,16384 -o "$DATA" -p "$BRIDGE_PID" -- sleep "$SECONDS_LOAD" 2>"$WORK/perf.log"
wait "$LOAD_PID"
parse_wrk "$WORK/wrk.txt"
echo "relay of /state ($MODE upstream), $CONNECTIONS connections: $WRK_RPS req/s, errors $WRK_ERRORS (under perf)"
echo "functions by their own samples:"
perf report -i "$DATA" --no-children --sort dso,sym --percent-limit 1 --stdio -g none 2>/dev/null | grep -v '^#' | grep .
echo "shared objects:"
perf report -i "$DATA" --no-children --sort dso --percent-limit 1 --stdio -g none 2>/dev/null | grep -v '^#' | grep .

# User and system CPU time per request of processes under the same load: name, url, pids.
split_cpu() {
  local name=$1 url=$2; shift 2
  local before after user0 system0 user1 system1
  before=$(user_system_ticks "$@")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_LOAD}s" -H "Origin: $ORIGIN" "$url" >"$WORK/wrk-split-$name.txt"
  after=$(user_system_ticks "$@")
  parse_wrk "$WORK/wrk-split-$name.txt"
  read -r user0 system0 <<<"$before"
  read -r user1 system1 <<<"$after"
  printf '  %-13s %9s req/s  user %5s us  system %5s us per request\n' "$name" "$WRK_RPS" \
    "$(cpu_micros_per_request "$((user1 - user0))" "$WRK_REQUESTS")" \
    "$(cpu_micros_per_request "$((system1 - system0))" "$WRK_REQUESTS")"
}
echo "CPU time split, as compare.sh's nginx runs (2 workers):"
start_nginx_proxy 2 2
split_cpu Bridge "$url" "$BRIDGE_PID"
split_cpu nginx "$NGINX_URL" "${NGINX_PIDS[@]}"
stop_process "$NGINX_PID"

# System calls per request of one process tree under 3 s of the same load: name, url, pid.
count_calls() {
  local name=$1 url=$2 pid=$3
  strace -c -f -o "$WORK/strace-$name.txt" -p "$pid" &
  local tracer=$!
  sleep 0.5
  wrk -t"$THREADS" -c"$CONNECTIONS" -d3s -H "Origin: $ORIGIN" "$url" >"$WORK/wrk-$name.txt"
  kill -INT "$tracer"; wait "$tracer" || true
  parse_wrk "$WORK/wrk-$name.txt"
  echo "system calls per request, $name ($WRK_REQUESTS requests under strace):"
  awk -v n="$WRK_REQUESTS" '$1 ~ /^[0-9.]+$/ && $NF != "total" {printf "  %-16s %6.2f\n", $NF, $4 / n; s += $4}
    END {printf "  %-16s %6.2f\n", "all", s / n}' "$WORK/strace-$name.txt" | sort -k2 -rn
}
start_nginx_proxy 1 4
count_calls Bridge "$url" "$BRIDGE_PID"
count_calls "nginx worker" "$NGINX_URL" "${NGINX_PIDS[1]}"
