#!/usr/bin/env bash
# Side-by-side figures of the whole Bridge, run by hand (not in CI):
#   - the relay against nginx as a reverse proxy in front of the same extui-sim, with the same wrk
#     client and load (rounds alternate, so both meet the same machine): requests/s, p50, p99;
#   - resident memory idle and under that load;
#   - the time from spawning the Bridge to its ready line with an empty store (bench/startup).
#
#   TAVRIN_BUILD_DIR=build-bench bash bench/load/compare.sh [seconds=10] [rounds=2] [connections=64]
#
# nginx settings, chosen to match what the Bridge does: as many worker processes as cores
# (the Bridge serves on every core), keep-alive to the clients and to the upstream with the same
# number of idle upstream connections the relay's client keeps (4), whole replies buffered before sending (as the relay does),
# no access log (the Bridge logs no requests).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/lib.sh
need_tools wrk nginx curl unshare ip
enter_private_network "$@"
SECONDS_LOAD=${1:-10}
ROUNDS=${2:-2}
CONNECTIONS=${3:-64}

start_simulator
start_bridge
idle=$(rss_kib "$BRIDGE_PID")
idle_anon=$(anon_kib "$BRIDGE_PID")

mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  upstream extui { server 127.0.0.1:8111; keepalive 4; }
  server {
    listen 127.0.0.1:18080;
    keepalive_requests 100000;
    location /api/v1/8111/ {
      proxy_pass http://extui/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
    }
  }
}
CONF
start_logged nginx nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;'
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:18080/api/v1/8111/state && break; sleep 0.05; done

run_wrk() {  # name url
  wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_LOAD}s" --latency -H "Origin: $ORIGIN" "$2" >"$WORK/wrk-$1.txt"
  parse_wrk "$WORK/wrk-$1.txt"
  printf '  %-7s %10s req/s  p50 %-9s p99 %-9s errors %s\n' "$1" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_ERRORS"
  echo "$WRK_RPS $(to_ms "$WRK_P50") $(to_ms "$WRK_P99")" >>"$WORK/figures-$1"
}
to_ms() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[^m]s$/) v *= 1000; printf "%.3f", v }'; }

echo "relay of /state, $CONNECTIONS connections, ${SECONDS_LOAD} s per round, $ROUNDS rounds"
# Warm both paths (discovery, upstream connections).
wrk -t1 -c4 -d1s -H "Origin: $ORIGIN" "http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:18080/api/v1/8111/state" >/dev/null
reset_peak_rss "$BRIDGE_PID"
for round in $(seq "$ROUNDS"); do
  run_wrk bridge "http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state"
  run_wrk nginx "http://127.0.0.1:18080/api/v1/8111/state"
done
loaded=$(peak_rss_kib "$BRIDGE_PID")
mean() { awk -v c="$2" '{s += $c} END {printf "%.3f", s / NR}' "$WORK/figures-$1"; }
b_rps=$(mean bridge 1); n_rps=$(mean nginx 1)
b_p50=$(mean bridge 2); n_p50=$(mean nginx 2)
b_p99=$(mean bridge 3); n_p99=$(mean nginx 3)
echo "means:   Bridge $b_rps req/s p50 ${b_p50} ms p99 ${b_p99} ms; nginx $n_rps req/s p50 ${n_p50} ms p99 ${n_p99} ms"
awk -v b="$b_rps" -v n="$n_rps" -v bp="$b_p99" -v np="$n_p99" \
  'BEGIN {printf "ratios:  throughput Bridge/nginx %.2f (goal >= 1), p99 Bridge/nginx %.2f (goal <= 1)\n", b / n, bp / np}'
echo "resident memory: idle $(mib "$idle") (goal < 8 MiB; anonymous $(mib "$idle_anon"), the rest shared library pages)," \
  "peak under relay load $(mib "$loaded") (goal < 32 MiB)"
stop_process "$BRIDGE_PID"

if [ -x "$BUILD/bench/startup/startup_time" ]; then
  "$BUILD/bench/startup/startup_time" "$BUILD/tavrin-bridge" 21
else
  echo "start-up: build the bench targets (-DTAVRIN_BUILD_BENCH=ON) for bench/startup"
fi
