#!/usr/bin/env bash
# Runs the Windows build under Wine (root: it makes a network namespace):
#   1. the portable test programs of build-windows;
#   2. a smoke test of the program in a private network namespace: the health reply byte for byte,
#      the status page, a relay read from the simulated game interface, the terrain store under the
#      Wine user's LocalAppData with a pack synchronised from a fake update site, verified and
#      served, a second start that finds the first, and both ways a person ends it: a request to
#      close (taskkill without /F) and Exit from its notification-area menu, each with status 0;
#   3. a start as the Run key makes it, without standard error: the log file under LocalAppData
#      with the ready line, the relay's failure and recovery records, and no pairing secret.
# The simulated game interface and the fake update site are the native tools of the Linux build.
#
# Usage: scripts/test-windows.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]  (build-windows, build)
set -euo pipefail
cd "$(dirname "$0")/.."
windows=$(realpath "${1:-build-windows}")
native=$(realpath "${2:-build}")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
port=8878
work=$(mktemp -d)
namespace=tavrin-windows-$$
pids=()

say() { echo "test-windows: $*" >&2; }
fail() {
  say "FAILED: $*"
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  WINEPREFIX=$work/wine "$wineserver" -k 2>/dev/null || true
  # What was started through `inside` in the background runs under a subshell whose pid is the one
  # kept: anything still in the namespace goes with it.
  ip netns pids "$namespace" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns delete "$namespace" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Polls until `command` succeeds, for at most `seconds`.
until_true() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

[ -x "$wine" ] || fail "wine64 is not installed (scripts/install-deps.sh)"
for program in tavrin-bridge.exe tavrin-bridge-under-test.exe tray_menu_exit.exe; do
  [ -f "$windows/$program" ] || fail "$windows/$program is missing (scripts/build-windows.sh)"
done
for program in tools/extui-sim/extui-sim terrain-test-site; do
  [ -x "$native/$program" ] || fail "$native/$program is missing (the Linux build)"
done

# Windows need a display under Wine: one virtual X server for the whole run. Programs inside the
# network namespace reach it through its socket file.
command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/install-deps.sh)"
Xvfb -displayfd 4 -nolisten tcp -screen 0 1024x768x24 4>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
until_true 30 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

# Everything below runs in a network namespace of its own, so that fixed ports are free. Every Wine
# command runs in it too: Wine's server makes the programs' sockets, so a server started outside
# would listen outside, where nothing in the namespace can reach it.
ip netns add "$namespace"
ip -n "$namespace" link set lo up
inside() { ip netns exec "$namespace" "$@"; }

# One private prefix for the whole run, made once (the slow part of starting Wine).
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
started=$SECONDS
inside "$wine" wineboot --init >"$work/wineboot.log" 2>&1 || fail "wineboot"
say "Wine prefix made in $((SECONDS - started)) s"

# 1. The portable test programs. Each has a time bound, and its log names every test it starts,
# so a hang fails the run and names its test.
program_seconds=300
failed=()
while IFS= read -r program; do
  name=$(basename "$program" .exe)
  log=$work/$name.log
  inside timeout --kill-after=10 "$program_seconds" "$wine" "$program" >"$log" 2>&1 && status=0 || status=$?
  if ((status == 124 || status == 137)); then
    say "$name HUNG after $program_seconds s in: $(grep -E '^\[ RUN      \]' "$log" | tail -n 1)"
  fi
  if ((status == 0)); then
    say "$name: $(grep -E '^\[  PASSED  \]' "$log" | tail -n 1)$(grep -cE '^\[  SKIPPED \] [A-Za-z]' "$log" | sed 's/^0$//;s/.\+/ (& skipped)/')"
  else
    say "$name FAILED (status $status)"; grep -E '^\[  FAILED  \]|^\[ RUN      \]' "$log" | tail -n 5 >&2; tail -n 60 "$log" >&2
    failed+=("$name")
  fi
  rm -f "$log"
done < <(find "$windows/tests" -name '*_tests.exe' | sort)
((${#failed[@]} == 0)) || fail "test programs: ${failed[*]}"

# 2. The smoke test.
local_app_data=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local
store=$local_app_data/Tavrin/TavrinTerrain
url=http://127.0.0.1:$port

answers() { inside curl -fsS -o /dev/null --max-time 2 "$url/healthz" 2>/dev/null; }
get() { inside curl -sS --max-time 10 "$@"; }
# Starts a Windows program in the namespace; its pid in $started_pid.
start_windows() {
  local log=$1; shift
  inside env "$@" >"$work/$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
}
# Asks a Windows program to end as Windows does without force (taskkill without /F sends WM_CLOSE
# to its windows; a GUI-subsystem program has no console for Ctrl+C) and checks that it ends with
# status 0.
close_and_expect_0() {  # pid image
  inside "$wine" taskkill /IM "$2" >"$work/taskkill.log" 2>&1 || fail "taskkill /IM $2"
  expect_end_with_0 "$1" "$2" "being asked to close"
}
# Chooses Exit from the program's notification-area menu, as a person would with the mouse and
# keys, and checks that it ends with status 0.
exit_from_tray_and_expect_0() {  # pid image
  inside "$wine" "$windows/tray_menu_exit.exe" >"$work/tray-exit.log" 2>&1 ||
    fail "choosing Exit from the icon's menu: $(cat "$work/tray-exit.log")"
  expect_end_with_0 "$1" "$2" "Exit was chosen from its icon's menu"
}
expect_end_with_0() {  # pid image what-happened
  local pid=$1 image=$2 status=0
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  kill -0 "$pid" 2>/dev/null && fail "$image did not end within 30 s of $3"
  wait "$pid" || status=$?
  ((status == 0)) || fail "$image ended with status $status after $3"
}

# Started without the `inside` function, so that its pid is the simulator's own (`ip netns exec`
# becomes it) and the test can stop it.
start_extui_sim() {
  ip netns exec "$namespace" "$native/tools/extui-sim/extui-sim" -port=8111 >>"$work/extui-sim.log" 2>&1 &
  extui_sim=$!
  pids+=("$extui_sim")
  until_true 20 inside curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8111/state || fail "extui-sim did not start"
}
start_extui_sim

# The product itself.
start_windows bridge.log "$wine" "$windows/tavrin-bridge.exe"
bridge=$started_pid
until_true 60 answers || fail "tavrin-bridge.exe did not answer on $url"
grep -q 'INFO Tavrin Bridge ready address=127.0.0.1:8878' "$work/bridge.log" || fail "no ready line in the log"
[ "$(get "$url/healthz")" = '{"status":"ok","input":"official-8111-only"}' ] || fail "/healthz is not byte-exact"
status_page=$(get -D "$work/status.headers" "$url/")
grep -qi '^content-type: text/html' "$work/status.headers" || fail "the status page is not HTML"
grep -q 'Tavrin Bridge' <<<"$status_page" || fail "the status page does not name the program"
[ "$(get "$url/api/v1/8111/state")" = "$(get http://127.0.0.1:8111/state)" ] || fail "the relay read of /api/v1/8111/state differs"
[ -f "$store/README_请勿删除_DO_NOT_DELETE.txt" ] && [ -d "$store/objects" ] ||
  fail "no terrain store under the Wine user's LocalAppData ($store)"
say "tavrin-bridge.exe: /healthz, status page, relay read and the store under LocalAppData"

# A second start finds the first and ends with status 0.
second=0
inside "$wine" "$windows/tavrin-bridge.exe" >"$work/second.log" 2>&1 || second=$?
((second == 0)) || fail "the second start ended with status $second"
grep -q 'Tavrin Bridge is already running' "$work/second.log" || fail "the second start did not say it found the first"
answers || fail "the first Bridge stopped answering after the second start"
close_and_expect_0 "$bridge" tavrin-bridge.exe
say "tavrin-bridge.exe: a second start ends with status 0; asked to close, the first ends with status 0"

# The store synchronises a pack from a fake update site, verifies it and serves it.
exec 3> >(inside "$native/terrain-test-site" >"$work/site.out" 2>"$work/site.log")
until_true 30 test -s "$work/site.out" || fail "terrain-test-site did not start"
read -r manifest_url public_key digest size <"$work/site.out"
start_windows under-test.log TAVRIN_TEST_MANIFEST_URL="$manifest_url" TAVRIN_TEST_TERRAIN_KEY="$public_key" \
  "$wine" "$windows/tavrin-bridge-under-test.exe"
under_test=$started_pid
until_true 60 answers || fail "tavrin-bridge-under-test.exe did not answer"
# Cache changes come from the web app: its Origin (the program's default), as JSON.
selected=$(get -o /dev/null -w '%{http_code}' -X PUT -H 'Origin: https://tavrin.app' -H 'Content-Type: application/json' \
  --data '{"map_ids":["alpha"]}' "$url/api/v1/cache/selection")
[ "$selected" = 202 ] || fail "selecting the map answered $selected"
cached() { get "$url/api/v1/cache/status" | grep -q '"id":"alpha"[^}]*"state":"cached"'; }
until_true 60 cached || fail "the map was not cached: $(get "$url/api/v1/cache/status")"
[ "$(get "$url/api/v1/cache/objects/$digest" | sha256sum | cut -d' ' -f1)" = "$digest" ] ||
  fail "the served object does not match its digest"
[ "$(stat -c %s "$store/objects/$digest")" = "$size" ] || fail "the object file is not in the store under LocalAppData"
exit_from_tray_and_expect_0 "$under_test" tavrin-bridge-under-test.exe
say "the pack was synchronised, verified and served from LocalAppData; Exit from the icon's menu ends it with status 0"

# 3. A start as the Run key makes it: no console and no standard error (closed for it; `start`
# itself fails without a standard output, which the Bridge never writes to). The log goes to a file
# under LocalAppData, which a player can open and send.
log_dir=$local_app_data/Tavrin/Logs
log_file=$log_dir/tavrin-bridge.log
rm -rf "$log_dir"
inside "$wine" start /b /wait /unix "$windows/tavrin-bridge.exe" </dev/null >/dev/null 2>&- &
no_stderr=$!
pids+=("$no_stderr")
until_true 60 answers || fail "tavrin-bridge.exe without standard error did not answer"
logged() { grep -q "$1" "$log_file" 2>/dev/null; }
until_true 10 logged 'INFO Tavrin Bridge ready address=127.0.0.1:8878' || fail "no ready line in $log_file"

# A relay read while the game interface is down writes the failure record; the next read that
# succeeds writes the recovery record.
kill "$extui_sim"
wait "$extui_sim" 2>/dev/null || true
get -o /dev/null "$url/api/v1/8111/state"
until_true 10 logged 'INFO ExtUI relay failure .*route=/state' || fail "no relay failure record: $(cat "$log_file")"
start_extui_sim
read_until_recovered() {
  get -o /dev/null "$url/api/v1/8111/state"
  logged 'INFO ExtUI relay next read succeeded .*route=/state'
}
until_true 30 read_until_recovered || fail "no relay recovery record: $(cat "$log_file")"

# A pairing started from the web app and shown on the tray's page leaves no secret in the log. The
# pairing listeners need a private LAN address.
ip -n "$namespace" link add lan0 type veth peer name lan1
ip -n "$namespace" addr add 192.168.77.2/24 dev lan0
ip -n "$namespace" link set lan0 up
ip -n "$namespace" link set lan1 up
pairing=$(get -X POST -H 'Origin: https://tavrin.app' "$url/api/v1/mobile/pairing/start")
token=$(sed -n 's/.*"pairing_token":"\([^"]*\)".*/\1/p' <<<"$pairing")
code=$(sed -n 's/.*"pairing_code":"\([^"]*\)".*/\1/p' <<<"$pairing")
[ -n "$token" ] && [ -n "$code" ] || fail "no pairing started: $pairing"
get "$url/mobile-pairing" | grep -qF "$token" || fail "the tray's pairing page does not show the started pairing"
close_and_expect_0 "$no_stderr" tavrin-bridge.exe
for secret in "$token" "$code" "${code//-/}"; do
  ! grep -rqF "$secret" "$log_dir" || fail "a pairing secret is in the log: $(grep -rF "$secret" "$log_dir")"
done
# Whole records only, each in the one-line format.
! grep -vE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (INFO|WARN|ERROR) ' "$log_file" ||
  fail "a line of the log is not a whole record"
say "tavrin-bridge.exe without standard error: ready, relay failure and recovery in $log_file; no pairing secret in it"
