#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's machine meets it: lintian, the desktop entries,
# the man page, the autostart entry's choice, then the installed package in a network namespace (the
# user unit's start and stop, a second start, a session without a notification area) and its purge.
# Runs as root only (apt-get, ip netns). TAVRIN_BUILD_DIR: as for package-deb.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

package=tavrin-bridge
health='{"status":"ok","input":"official-8111-only"}'
work=$(mktemp -d /tmp/tavrin-check-deb.XXXXXX)
netns=tavrin-deb-$$
installed_here=0

cleanup() {
  local pid
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$netns" 2>/dev/null || true
  if ((installed_here)); then apt_get purge "$package" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
step() { echo "check-deb: [${SECONDS} s] $*"; }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }

if [ "$(id -u)" -ne 0 ]; then
  step "skipped: installing the package and the network namespace need root"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok'; then
  fail "$package is installed already; remove it first (apt-get purge $package)"
fi

deb=$(./scripts/package-deb.sh | tail -n 1)
[ -f "$deb" ] || fail "no package was built"
step "built $deb"

# lintian: errors fail, warnings are shown. It runs in the background while the other checks run.
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 &
lintian_pid=$!

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
for entry in usr/share/applications/tavrin-bridge.desktop etc/xdg/autostart/tavrin-bridge.desktop; do
  desktop-file-validate "$tree/$entry" || fail "desktop-file-validate: $entry"
done
step "desktop entries valid"

man_page=$tree/usr/share/man/man1/tavrin-bridge.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
[ ! -s "$work/man.err" ] || fail "man page warnings: $(cat "$work/man.err")"
for section in "EXIT STATUS" ENVIRONMENT FILES OPTIONS; do
  grep -q "^$section" "$work/man.txt" || fail "man page has no $section section"
done
step "man page renders"

# The autostart entry's command, run as the session runs it, with stand-ins for systemctl and the
# Bridge: it starts the Bridge unless the user unit is enabled and this session starts it.
autostart_exec=$(sed -n 's/^Exec=//p' "$tree/etc/xdg/autostart/tavrin-bridge.desktop")
fake=$work/fake-bin
mkdir -p "$fake"
cat >"$fake/systemctl" <<'EOF'
#!/bin/sh
case "$*" in
  *is-enabled*tavrin-bridge.service) exit "$UNIT_ENABLED_STATUS" ;;
  *is-active*graphical-session.target) exit "$SESSION_ACTIVE_STATUS" ;;
esac
exit 1
EOF
printf '#!/bin/sh\necho started\n' >"$fake/tavrin-bridge"
chmod +x "$fake/systemctl" "$fake/tavrin-bridge"
#      enabled  session  expected
cases=("0        0        none"      # the unit is enabled and the session starts it: the unit wins
       "0        3        started"   # enabled, but no graphical-session.target to start it
       "1        0        started"   # the unit is not enabled
       "1        3        started")
for row in "${cases[@]}"; do
  read -r enabled active expected <<<"$row"
  got=$(cd "$work" && UNIT_ENABLED_STATUS=$enabled SESSION_ACTIVE_STATUS=$active PATH="$fake:/usr/bin:/bin" \
        sh -c "$autostart_exec" || true)
  [ "${got:-none}" = "$expected" ] || fail "autostart with unit status $enabled, session $active: got '${got:-none}', want $expected"
done
step "autostart entry leaves the Bridge to an enabled unit only in a session that starts it"

# Install. Remember which of the package's paths were there before, so that the purge can be
# checked to leave exactly those.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
while read -r path; do [ -e "$path" ] && echo "$path"; done <"$work/paths" >"$work/before" || true
installed_here=1
apt_get install --no-install-recommends "$deb" >/dev/null
dpkg -L "$package" >"$work/owned"
[ -x /usr/bin/tavrin-bridge ] || fail "/usr/bin/tavrin-bridge is not installed"
step "installed ($(wc -l <"$work/owned") paths)"

unit=/usr/lib/systemd/user/tavrin-bridge.service
mkdir -m 700 "$work/verify-runtime"
XDG_RUNTIME_DIR=$work/verify-runtime systemd-analyze verify --user "$unit" >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify complains: $(cat "$work/verify.log")"
step "systemd-analyze verify passes for the installed unit"

# The unit under a real systemd user manager cannot run here: a user manager refuses to start unless
# the machine was booted with systemd (PID 1 here is $(cat /proc/1/comm)), and systemd-run --user needs
# that manager. Forcing one up would make it take over the machine's cgroup trees. So the unit's
# ExecStart runs as systemd runs it: an emptied environment holding what a user manager passes,
# standard input from /dev/null, output captured as the journal would, stopped with SIGTERM as
# systemctl stop does.
if [ -d /run/systemd/system ]; then
  step "note: systemd runs here, but this check drives the unit's command itself, in its own network namespace"
else
  step "no systemd user manager can run here (not booted with systemd: PID 1 is $(cat /proc/1/comm)); running the unit's ExecStart as systemd would"
fi
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$(sed -n 's/^Restart=//p' "$unit")" = on-failure ] || fail "the unit must restart on failure only"
read -r -a command <<<"$exec_start"

ip netns add "$netns"
ip -n "$netns" link set lo up
home=$work/home
mkdir -p "$home" && mkdir -m 700 "$work/runtime"
# A session bus with nothing on it: the desktop has no notification area.
ip netns exec "$netns" dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/runtime/bus" \
  >/dev/null 2>&1 &
for _ in $(seq 50); do [ -S "$work/runtime/bus" ] && break; sleep 0.1; done
session_env=(HOME="$home" USER=root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin
             XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus")
# Run in the background only: the job becomes the Bridge itself, as the unit's main process does.
run_unit_command() {
  exec ip netns exec "$netns" env -i "${session_env[@]}" "${command[@]}" </dev/null >"$1" 2>&1
}
# Waits at most $2 s for background job $1 to end and sets `status` to its exit status.
await_exit() {
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then return 1; fi
  status=0
  wait "$1" || status=$?
}

run_unit_command "$work/journal" &
bridge=$!
for _ in $(seq 100); do grep -q "Tavrin Bridge ready" "$work/journal" && break; sleep 0.1; done
grep -q "Tavrin Bridge ready address=127.0.0.1:8878" "$work/journal" || fail "not ready on 127.0.0.1:8878: $(cat "$work/journal")"
grep -q "notification area icon unavailable" "$work/journal" || fail "expected no icon without a notification area: $(cat "$work/journal")"
ip netns exec "$netns" curl -s --max-time 5 -o "$work/healthz" http://127.0.0.1:8878/healthz || fail "no reply from /healthz"
printf '%s' "$health" | cmp -s - "$work/healthz" || fail "/healthz replied: $(cat "$work/healthz")"
step "installed Bridge serves /healthz byte-exact in a session without a notification area"

# A second start, as the autostart entry's would be, ends at once with status 0: a clean end that
# Restart=on-failure leaves stopped.
run_unit_command "$work/second" &
second=$!
await_exit "$second" 10 || fail "second start still running after 10 s: $(cat "$work/second")"
[ "$status" -eq 0 ] || fail "second start ended with status $status: $(cat "$work/second")"
grep -q "Tavrin Bridge is already running" "$work/second" || fail "second start: $(cat "$work/second")"
step "second start ends at once with status 0"

kill -TERM "$bridge"
await_exit "$bridge" 10 || fail "still running 10 s after SIGTERM"
[ "$status" -eq 0 ] || fail "stopped with status $status: $(cat "$work/journal")"
[ -d "$home/.cache/Tavrin/TavrinTerrain" ] || fail "the run left no terrain store in the user's cache"
step "SIGTERM (systemctl stop) ends it with status 0"

wait "$lintian_pid" || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/check-deb: lintian: /' || true
step "lintian: no errors"

apt_get purge "$package" >/dev/null
installed_here=0
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv not-installed; then
  fail "dpkg still holds $package: $(dpkg-query -W -f='${Status}' "$package")"
fi
while read -r path; do
  if [ -e "$path" ] && ! grep -qxF "$path" "$work/before"; then fail "left behind after purge: $path"; fi
done <"$work/owned"
[ -d "$home/.cache/Tavrin/TavrinTerrain" ] || fail "the purge removed the user's cache"
step "purged: nothing left but the user's cache"
