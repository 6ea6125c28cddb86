# Shared by the load scripts: tools check, a private network, the processes under test and their
# resident memory. Sourced, not run.

BUILD=${TAVRIN_BUILD_DIR:-build}
ORIGIN=https://tavrin.app
WORK=""  # made inside the private network, so the first run leaves nothing behind
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$WORK" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# Stops with the apt line when a tool is missing; this script installs nothing.
need_tools() {
  local missing=()
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]}; bench/load/install-tools.sh installs them" >&2
    exit 2
  fi
}

# The Bridge probes the game's fixed ports, so everything runs in a network of its own where the
# simulator can own 8111. Re-runs the calling script inside one (root, or a user namespace).
enter_private_network() {
  if [ -z "${TAVRIN_LOAD_INSIDE:-}" ]; then
    local flags=-n
    [ "$(id -u)" -eq 0 ] || flags=-rn
    TAVRIN_LOAD_INSIDE=1 exec unshare $flags "$0" "$@"
  fi
  WORK=$(mktemp -d /tmp/tavrin-load-XXXXXX)
  ip link set lo up
  ulimit -n 8192
}

# Starts a program in the background with its standard error in $WORK/<name>.log; sets LAST_PID.
start_logged() {
  local name=$1; shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

# Starts the Bridge (or the program given) with an empty home on a free port; sets BRIDGE_PID and
# BRIDGE_PORT.
start_bridge() {
  local program=${1:-$BUILD/tavrin-bridge}; shift || true
  local home="$WORK/home-$RANDOM"
  mkdir -p "$home/run" "$home/cache"
  BRIDGE_HOME=$home
  rm -f "$WORK/bridge.log"  # an earlier Bridge's ready line must not be read as this one's
  start_logged bridge env XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" DISPLAY= WAYLAND_DISPLAY= \
    "$@" "$program" -listen=127.0.0.1:0
  BRIDGE_PID=$LAST_PID
  for _ in $(seq 200); do
    BRIDGE_PORT=$(sed -n 's/.*Tavrin Bridge ready address=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/bridge.log")
    [ -n "$BRIDGE_PORT" ] && return 0
    sleep 0.05
  done
  echo "the Bridge did not start:" >&2; cat "$WORK/bridge.log" >&2; exit 1
}

stop_process() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_simulator() {
  start_logged extui-sim "$BUILD/tools/extui-sim/extui-sim" -port=8111 "$@"
  SIM_PID=$LAST_PID
  for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:8111/state && return 0; sleep 0.05; done
  echo "extui-sim did not start" >&2; exit 1
}

# The start every nginx configuration of these scripts shares: WORKERS processes, its files in DIR,
# no access log. The caller writes the rest of the http block and closes it.
nginx_config_start() {
  local dir=$1 workers=$2
  cat <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
CONF
}

# nginx as a reverse proxy in front of 127.0.0.1:8111 at $NGINX_URL, as the relay is one: WORKERS
# processes keeping IDLE upstream connections in all (nginx counts them per worker), keep-alive to
# clients, whole replies buffered. Sets NGINX_PID and NGINX_PIDS (master and workers).
NGINX_URL=http://127.0.0.1:18080/api/v1/8111/state
start_nginx_proxy() {
  local workers=$1 idle_upstream=$2 dir="$WORK/nginx"
  rm -rf "$dir"
  mkdir -p "$dir/logs"
  {
    nginx_config_start "$dir" "$workers"
    cat <<CONF
  upstream extui { server 127.0.0.1:8111; keepalive $(( (idle_upstream + workers - 1) / workers )); }
  server {
    listen 127.0.0.1:18080;
    keepalive_requests 1000000;
    location /api/v1/8111/ {
      proxy_pass http://extui/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
    }
  }
}
CONF
  } >"$dir/nginx.conf"
  start_logged nginx nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;'
  NGINX_PID=$LAST_PID
  for _ in $(seq 100); do curl -fs -o /dev/null "$NGINX_URL" && break; sleep 0.05; done
  # The master and its workers; the master only watches, but its time counts too.
  NGINX_PIDS=("$NGINX_PID" $(pgrep -P "$NGINX_PID"))
}

# The game's web interface as nginx serves it: the simulator's replies, read once and served as
# static files on 127.0.0.1:8111 by one nginx worker, so that the upstream costs both proxies the
# same and little. MODE keepalive keeps connections open; MODE close answers every request with
# "Connection: close" and a Content-Length, as the game's own server does. Sets STANDIN_PID.
start_standin() {
  local mode=$1 dir="$WORK/standin-$1" keepalive
  mkdir -p "$dir/files" "$dir/logs"
  start_logged extui-sim-capture "$BUILD/tools/extui-sim/extui-sim" -port=18111
  local capture=$LAST_PID path
  for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:18111/state && break; sleep 0.05; done
  for path in state indicators map_obj.json map_info.json map.img icons.ttf gamechat; do
    curl -fs -o "$dir/files/$path" "http://127.0.0.1:18111/$path"
  done
  stop_process "$capture"
  chmod -R a+rX "$WORK"  # nginx's workers drop root
  keepalive="keepalive_timeout 75s; keepalive_requests 1000000;"
  [ "$mode" = close ] && keepalive="keepalive_timeout 0;"
  {
    nginx_config_start "$dir" 1
    cat <<CONF
  $keepalive
  default_type application/json;
  server {
    listen 127.0.0.1:8111;
    root $dir/files;
    location = /map.img { default_type image/png; }
    location = /icons.ttf { default_type font/ttf; }
  }
}
CONF
  } >"$dir/nginx.conf"
  start_logged "standin-$mode" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;'
  STANDIN_PID=$LAST_PID
  for _ in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:8111/state && return 0; sleep 0.05; done
  echo "the nginx stand-in did not start" >&2; tail -5 "$dir/logs/error.log" >&2; exit 1
}

# A program just built has its code in the page cache still unwritten, which /proc counts as the
# process's private dirty memory; flushing the file first measures what an installed copy costs.
flush_program_pages() { sync "$1"; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Pages only this process holds (Private_Clean + Private_Dirty) and its proportional share of
# all it holds (Pss: each shared page divided by the processes sharing it), summed over its
# mappings: what the process costs the machine, unlike VmRSS, which counts shared library pages
# in full.
private_kib() { awk '/^Private_(Clean|Dirty):/ {p += $2} END {print p + 0}' "/proc/$1/smaps"; }
# Pages only this process holds and has written: its heap, stacks and relocated data. Clean
# private pages are code the kernel drops and reloads at will.
private_dirty_kib() { awk '/^Private_Dirty:/ {p += $2} END {print p + 0}' "/proc/$1/smaps"; }
pss_kib() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps"; }
# Per mapping: resident, private and proportional KiB, largest first.
memory_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6; if (name == "") name = "[anon]"}
       /^Rss:/ {r[name] += $2} /^Private_(Clean|Dirty):/ {p[name] += $2} /^Pss:/ {s[name] += $2}
       END {for (n in r) if (r[n] > 0) printf "%6d %8d %5d  %s\n", r[n], p[n], s[n], n}' "/proc/$1/smaps" | sort -rn
}

# User and system CPU time (every thread) the processes have used so far, in clock ticks, as
# "user system"; from fields 14 and 15 of /proc/PID/stat, counted after the command name, which
# may hold spaces.
user_system_ticks() {
  local pid user=0 system=0 u s
  for pid in "$@"; do
    read -r u s < <(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12, $13}')
    user=$((user + u)); system=$((system + s))
  done
  echo "$user $system"
}
# The same, user + system.
cpu_ticks() { user_system_ticks "$@" | awk '{print $1 + $2}'; }
# Clock ticks over requests, in microseconds per request.
cpu_micros_per_request() { awk -v t="$1" -v n="$2" -v hz="$CLOCK_TICKS_PER_SECOND" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}'; }
CLOCK_TICKS_PER_SECOND=$(getconf CLK_TCK)

# The kernel keeps each process's peak resident memory (VmHWM). Resetting it to the current
# resident size and reading it after a load gives that load's peak, without a sampler that would
# take CPU from the processes under test.
reset_peak_rss() { echo 5 >"/proc/$1/clear_refs"; }
peak_rss_kib() { hwm_kib "$1"; }

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# A time as wrk prints it (850.00us, 1.20ms, 2.00s) in the unit asked for (us or ms).
wrk_time() {
  awk -v t="$1" -v unit="$2" 'BEGIN {
    us = t + 0; if (t ~ /ms$/) us *= 1000; else if (t ~ /[0-9]s$/) us *= 1000000
    if (unit == "ms") printf "%.3f", us / 1000; else printf "%.1f", us }'
}

# Reads a wrk --latency report: sets WRK_REQUESTS (completed), WRK_RPS, WRK_P50, WRK_P99 (as
# printed) and WRK_ERRORS (non-2xx replies plus socket errors).
parse_wrk() {
  local report=$1
  WRK_REQUESTS=$(awk '/ requests in / {print $1}' "$report")
  WRK_RPS=$(awk '/^Requests\/sec:/ {print $2}' "$report")
  WRK_P50=$(awk '$1 == "50%" {print $2}' "$report")
  WRK_P99=$(awk '$1 == "99%" {print $2}' "$report")
  local non2xx socket
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$report")
  socket=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$report")
  WRK_ERRORS=$(( ${non2xx:-0} + ${socket:-0} ))
}
