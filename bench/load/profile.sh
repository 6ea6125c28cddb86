#!/usr/bin/env bash
# Where the Bridge spends its CPU while relaying: records it with perf under compare.sh's relay
# load (wrk, 64 connections reading /state from extui-sim) and prints the functions with the most
# samples of their own, then the same by shared object.
#
#   TAVRIN_BUILD_DIR=build-bench bash bench/load/profile.sh [seconds=8] [connections=64] [perf.data to keep]
#
# Call stacks are unwound from DWARF (the build keeps no frame pointers), at a low frequency to
# keep the recording small.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk perf curl unshare ip
enter_private_network "$@"
SECONDS_LOAD=${1:-8}
CONNECTIONS=${2:-64}
DATA=${3:-$WORK/perf.data}

start_simulator
start_bridge
url=http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state
wrk -t1 -c4 -d1s -H "Origin: $ORIGIN" "$url" >/dev/null
# The load runs a second longer than the recording on each side.
wrk -t"$(( CONNECTIONS < 2 ? 1 : 2 ))" -c"$CONNECTIONS" -d"$((SECONDS_LOAD + 2))s" -H "Origin: $ORIGIN" "$url" >"$WORK/wrk.txt" &
LOAD_PID=$!
PIDS+=("$LOAD_PID")
sleep 1
perf record -q -F 499 --call-graph dwarf,16384 -o "$DATA" -p "$BRIDGE_PID" -- sleep "$SECONDS_LOAD" 2>"$WORK/perf.log"
wait "$LOAD_PID"
parse_wrk "$WORK/wrk.txt"
echo "relay of /state, $CONNECTIONS connections: $WRK_RPS req/s, errors $WRK_ERRORS (under perf)"
echo "functions by their own samples:"
perf report -i "$DATA" --no-children --sort dso,sym --percent-limit 1 --stdio -g none 2>/dev/null | grep -v '^#' | grep .
echo "shared objects:"
perf report -i "$DATA" --no-children --sort dso --percent-limit 1 --stdio -g none 2>/dev/null | grep -v '^#' | grep .
