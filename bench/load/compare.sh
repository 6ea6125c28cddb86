#!/usr/bin/env bash
# Side-by-side figures of the whole Bridge, run by hand (not in CI):
#   - idle memory: resident (VmRSS), private (Private_Clean + Private_Dirty) and proportional (Pss);
#   - the relay against nginx as a reverse proxy in front of the same extui-sim, with the same wrk
#     client and load (rounds alternate, so both meet the same machine): requests/s, p50, p99, the
#     CPU time (user + system) each proxy spends per request, and the Bridge's peak resident memory;
#   - the latency each proxy adds for one keep-alive client: wrk -t1 -c1 reading /state directly
#     from extui-sim, through the Bridge and through nginx, in alternating slices;
#   - the time from spawning the Bridge to its ready line with an empty store (bench/startup).
# Every figure of several rounds or slices is their median.
#
#   TAVRIN_BUILD_DIR=build-bench bash bench/load/compare.sh [seconds=10] [rounds=3] [connections=64] [slices=5]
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
CONNECTIONS=${3:-64}
LATENCY_SLICES=${4:-5}
LATENCY_SECONDS=2
IDLE_SETTLE_SECONDS=3
# "met" or "MISSED": value, comparison (<, <= or >=), limit.
verdict() {
  awk -v v="$1" -v op="$2" -v limit="$3" \
    'BEGIN {ok = op == "<" ? v < limit : op == "<=" ? v <= limit : v >= limit; print ok ? "met" : "MISSED"}'
}

start_simulator
start_bridge
sleep "$IDLE_SETTLE_SECONDS"  # past discovery's first probes
idle=$(rss_kib "$BRIDGE_PID")
idle_private=$(private_kib "$BRIDGE_PID")
idle_pss=$(pss_kib "$BRIDGE_PID")
idle_anon=$(anon_kib "$BRIDGE_PID")
echo "idle memory: resident $(mib "$idle") (goal < 11 MiB: $(verdict "$idle" '<' 11264))," \
  "private $(mib "$idle_private") (goal < 3 MiB: $(verdict "$idle_private" '<' 3072))," \
  "proportional (PSS) $(mib "$idle_pss"); anonymous $(mib "$idle_anon")"

NGINX_WORKERS=$(nproc)
RELAY_IDLE_UPSTREAM=${NGINX_IDLE_UPSTREAM:-4}  # in total; another number only to see what it changes
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  upstream extui { server 127.0.0.1:8111; keepalive $(( (RELAY_IDLE_UPSTREAM + NGINX_WORKERS - 1) / NGINX_WORKERS )); }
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
NGINX_PID=$LAST_PID
for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:18080/api/v1/8111/state && break; sleep 0.05; done
# The master and its workers; the master only watches, but its time counts too.
nginx_pids=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))

DIRECT_URL=http://127.0.0.1:8111/state
BRIDGE_URL=http://127.0.0.1:$BRIDGE_PORT/api/v1/8111/state
NGINX_URL=http://127.0.0.1:18080/api/v1/8111/state
# All three get the same request; only the Bridge needs the Origin.
wrk_get() { wrk -H "Origin: $ORIGIN" "$@"; }

# One load round: name, url, then the processes whose CPU time is counted. Appends
# "req/s p50-ms p99-ms requests ticks" to $WORK/load-<name>.
load_round() {
  local name=$1 url=$2; shift 2
  local before after
  before=$(cpu_ticks "$@")
  wrk_get -t2 -c"$CONNECTIONS" -d"${SECONDS_LOAD}s" --latency "$url" >"$WORK/wrk-$name.txt"
  after=$(cpu_ticks "$@")
  parse_wrk "$WORK/wrk-$name.txt"
  local ticks=$((after - before))
  printf '  %-7s %10s req/s  p50 %-9s p99 %-9s errors %s  CPU %s us/request\n' "$name" "$WRK_RPS" "$WRK_P50" \
    "$WRK_P99" "$WRK_ERRORS" "$(cpu_micros_per_request "$ticks" "$WRK_REQUESTS")"
  echo "$WRK_RPS $(wrk_time "$WRK_P50" ms) $(wrk_time "$WRK_P99" ms) $WRK_REQUESTS $ticks" >>"$WORK/load-$name"
  LOAD_ERRORS=$((LOAD_ERRORS + WRK_ERRORS))
}
cpu_micros_per_request() { awk -v t="$1" -v n="$2" -v hz="$CLOCK_TICKS_PER_SECOND" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}'; }
column_of() { awk -v c="$2" '{print $c}' "$WORK/$1"; }
column_sum() { awk -v c="$2" '{s += $c} END {print s}' "$WORK/$1"; }
# Per-round ratios Bridge/nginx of one column.
round_ratios() { paste -d' ' "$WORK/load-bridge" "$WORK/load-nginx" | awk -v c="$1" '{printf "%.3f\n", $c / $(c + 5)}'; }

echo "relay of /state, $CONNECTIONS connections, ${SECONDS_LOAD} s per round, $ROUNDS rounds"
# Warm both paths (discovery, upstream connections).
wrk_get -t1 -c4 -d1s "$BRIDGE_URL" >/dev/null
wrk_get -t1 -c4 -d1s "$NGINX_URL" >/dev/null
reset_peak_rss "$BRIDGE_PID"
LOAD_ERRORS=0
for round in $(seq "$ROUNDS"); do
  load_round bridge "$BRIDGE_URL" "$BRIDGE_PID"
  load_round nginx "$NGINX_URL" "${nginx_pids[@]}"
done
loaded=$(peak_rss_kib "$BRIDGE_PID")
for name in bridge nginx; do
  printf '  median of %-7s %10s req/s  p50 %-9s p99 %-9s CPU %s us/request over all rounds (%s ticks of 1/%s s, %s requests)\n' "$name" \
    "$(column_of "load-$name" 1 | median)" "$(column_of "load-$name" 2 | median)ms" \
    "$(column_of "load-$name" 3 | median)ms" \
    "$(cpu_micros_per_request "$(column_sum "load-$name" 5)" "$(column_sum "load-$name" 4)")" \
    "$(column_sum "load-$name" 5)" "$CLOCK_TICKS_PER_SECOND" "$(column_sum "load-$name" 4)"
done
throughput_ratio=$(round_ratios 1 | median)
p99_ratio=$(round_ratios 3 | median)
cpu_ratio=$(awk -v bt="$(column_sum load-bridge 5)" -v bn="$(column_sum load-bridge 4)" \
  -v nt="$(column_sum load-nginx 5)" -v nn="$(column_sum load-nginx 4)" 'BEGIN {printf "%.3f", (bt / bn) / (nt / nn)}')
echo "ratios:  throughput Bridge/nginx $throughput_ratio (median of the rounds' $(round_ratios 1 | paste -sd' ');" \
  "goal >= 1: $(verdict "$throughput_ratio" '>=' 1))"
echo "         p99 Bridge/nginx $p99_ratio (median of the rounds' $(round_ratios 3 | paste -sd' '); goal <= 1:" \
  "$(verdict "$p99_ratio" '<=' 1))"
echo "         CPU per request Bridge/nginx $cpu_ratio (over all rounds; goal <= 1: $(verdict "$cpu_ratio" '<=' 1))"
echo "errors under load: $LOAD_ERRORS"
echo "resident memory: peak under relay load $(mib "$loaded") (goal < 32 MiB: $(verdict "$loaded" "<" 32768))"

# One latency slice: name, url. Appends the median latency in microseconds to $WORK/latency-<name>.
latency_slice() {
  wrk_get -t1 -c1 -d"${LATENCY_SECONDS}s" --latency "$2" >"$WORK/wrk-latency-$1.txt"
  parse_wrk "$WORK/wrk-latency-$1.txt"
  echo "$(wrk_time "$WRK_P50" us)" >>"$WORK/latency-$1"
  LOAD_ERRORS=$((LOAD_ERRORS + WRK_ERRORS))
}
echo "latency of /state, one keep-alive client, $LATENCY_SLICES slices of ${LATENCY_SECONDS} s each alternating direct, Bridge, nginx"
LOAD_ERRORS=0
for slice in $(seq "$LATENCY_SLICES"); do
  latency_slice direct "$DIRECT_URL"
  latency_slice bridge "$BRIDGE_URL"
  latency_slice nginx "$NGINX_URL"
done
for name in direct bridge nginx; do echo "  $name p50 per slice (us): $(paste -sd' ' "$WORK/latency-$name")"; done
direct_p50=$(median <"$WORK/latency-direct")
bridge_p50=$(median <"$WORK/latency-bridge")
nginx_p50=$(median <"$WORK/latency-nginx")
awk -v d="$direct_p50" -v b="$bridge_p50" -v n="$nginx_p50" -v errors="$LOAD_ERRORS" 'BEGIN {
  printf "  median p50: direct %.1f us, Bridge %.1f us, nginx %.1f us; errors %d\n", d, b, n, errors
  printf "added at the median: Bridge %+.1f us, nginx %+.1f us", b - d, n - d
  if (n > d) printf ", Bridge/nginx %.2f (goal <= 1.25: %s)\n", (b - d) / (n - d), (b - d) / (n - d) <= 1.25 ? "met" : "MISSED"
  else printf " (nginx added nothing measurable: no ratio)\n" }'
stop_process "$BRIDGE_PID"

if [ -x "$BUILD/bench/startup/startup_time" ]; then
  "$BUILD/bench/startup/startup_time" "$BUILD/tavrin-bridge" 21
else
  echo "start-up: build the bench targets (-DTAVRIN_BUILD_BENCH=ON) for bench/startup"
fi
