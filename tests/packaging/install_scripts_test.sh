#!/bin/sh
# The tarball's install.sh and uninstall.sh against a stand-in for the unpacked tarball, in
# temporary homes: links at the targets, an install that fails halfway, data folders outside the
# home, a home spelled another way, a record that names files elsewhere, and a running Bridge.
# Usage: install_scripts_test.sh <packaging/linux folder>
set -eu
scripts=$(cd "$1" && pwd)
work=$(mktemp -d)
bridge_pid=
cleanup() {
  [ -z "$bridge_pid" ] || kill "$bridge_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # description command...
  what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}

# The unpacked tarball: a program that, when run, holds the instance lock as the Bridge does.
tarball=$work/tarball
mkdir -p "$tarball/usr/bin" "$tarball/usr/share/applications" "$tarball/etc/xdg/autostart" \
  "$tarball/usr/lib/systemd/user" "$tarball/usr/share/man/man1" "$tarball/usr/share/icons/hicolor/16x16/apps" \
  "$tarball/usr/share/doc/tavrin-bridge"
cat >"$tarball/usr/bin/tavrin-bridge" <<'PROGRAM'
#!/bin/sh
exec 9>>"$XDG_RUNTIME_DIR/TavrinBridge-$(id -u).lock"
exec sleep 300
PROGRAM
chmod 755 "$tarball/usr/bin/tavrin-bridge"
printf '[Desktop Entry]\nExec=tavrin-bridge\n' >"$tarball/usr/share/applications/tavrin-bridge.desktop"
printf '[Desktop Entry]\nExec=tavrin-bridge\n' >"$tarball/etc/xdg/autostart/tavrin-bridge.desktop"
printf '[Service]\nExecStart=/usr/bin/tavrin-bridge\n' >"$tarball/usr/lib/systemd/user/tavrin-bridge.service"
echo man >"$tarball/usr/share/man/man1/tavrin-bridge.1.gz"
echo png >"$tarball/usr/share/icons/hicolor/16x16/apps/tavrin-bridge.png"
echo copyright >"$tarball/usr/share/doc/tavrin-bridge/copyright"
echo notices >"$tarball/usr/share/doc/tavrin-bridge/THIRD-PARTY-NOTICES"
cp "$scripts/install.sh" "$scripts/uninstall.sh" "$tarball/"
# No user manager of the machine is touched: systemctl is a stand-in that does nothing.
mkdir "$work/path"
printf '#!/bin/sh\nexit 0\n' >"$work/path/systemctl"
chmod 755 "$work/path/systemctl"

n=0
# A fresh home; sets home, data and run. Further arguments are extra environment for both scripts.
new_home() {
  n=$((n + 1))
  home=$work/home$n
  mkdir -p "$home" "$work/run$n"
  run=$work/run$n
  data=$home/.local/share
}
as_user() {  # home, then env assignments, then the command
  h=$1
  shift
  env -i PATH="$work/path:/usr/bin:/bin" HOME="$h" XDG_RUNTIME_DIR="$run" "$@"
}
# Files and links below a folder, without the user's cache.
listing() { (cd "$1" && find . ! -type d | sort); }

# A link at the autostart entry is replaced; the file it pointed at keeps its text and mode.
new_home
mkdir -p "$home/.config/autostart"
echo mine >"$home/own-entry"
chmod 600 "$home/own-entry"
ln -s "$home/own-entry" "$home/.config/autostart/tavrin-bridge.desktop"
mkdir -p "$data/tavrin-bridge"
ln -s "$home/own-record" "$data/tavrin-bridge/installed"
echo record >"$home/own-record"
chmod 600 "$home/own-record"
as_user "$home" sh "$tarball/install.sh" >/dev/null
check "the linked file keeps its text" [ "$(cat "$home/own-entry")" = mine ]
check "the linked file keeps its mode" [ "$(stat -c %a "$home/own-entry")" = 600 ]
check "the linked record keeps its text" [ "$(cat "$home/own-record")" = record ]
check "the autostart entry is a file of its own" [ -f "$home/.config/autostart/tavrin-bridge.desktop" ] && \
  ! [ -L "$home/.config/autostart/tavrin-bridge.desktop" ]
check "the record is a file of its own" [ -f "$data/tavrin-bridge/installed" ] && ! [ -L "$data/tavrin-bridge/installed" ]
check "no temporary file is left" [ -z "$(find "$home" -name '.tavrin-bridge.*' -o -name '.installed.*')" ]

# An install that fails halfway leaves a record of what it made, and uninstall.sh removes it.
new_home
mkdir -p "$data"
: >"$data/man"  # a file where the manual's folder should be
if as_user "$home" sh "$tarball/install.sh" >/dev/null 2>&1; then
  check "install.sh fails when a folder cannot be made" false
fi
check "the program made before the failure is recorded" grep -qx "f $home/.local/bin/tavrin-bridge" "$data/tavrin-bridge/installed"
check "the unit made before the failure is recorded" grep -qx "f $data/systemd/user/tavrin-bridge.service" "$data/tavrin-bridge/installed"
check "uninstall.sh removes what the failed install made" as_user "$home" sh "$data/tavrin-bridge/uninstall.sh" >/dev/null
check "only the blocking file stays" [ "$(listing "$home")" = "./.local/share/man" ]

# Data and configuration outside the home, and a home spelled another way at uninstall.
for spelling in outside trailing-slash linked; do
  new_home
  extra=
  if [ "$spelling" = outside ]; then
    mkdir -p "$work/elsewhere$n"
    data=$work/elsewhere$n/share
    extra="XDG_DATA_HOME=$data XDG_CONFIG_HOME=$work/elsewhere$n/config"
  fi
  # shellcheck disable=SC2086 # the assignments are words of their own
  as_user "$home" $extra sh "$tarball/install.sh" >/dev/null
  at_uninstall=$home
  [ "$spelling" = trailing-slash ] && at_uninstall=$home/
  if [ "$spelling" = linked ]; then
    ln -s "$home" "$work/link$n"
    at_uninstall=$work/link$n
  fi
  # shellcheck disable=SC2086
  output=$(as_user "$at_uninstall" $extra sh "$data/tavrin-bridge/uninstall.sh" 2>&1) || true
  check "$spelling: uninstall.sh says removed" [ "${output#Tavrin Bridge is removed}" != "$output" ]
  check "$spelling: nothing is left in the home" [ -z "$(listing "$home")" ]
  [ "$spelling" != outside ] || check "$spelling: nothing is left outside" [ -z "$(listing "$work/elsewhere$n")" ]
done

# A record that names a file outside the folders installed into: it stays, is named, and the
# record stays with it.
new_home
as_user "$home" sh "$tarball/install.sh" >/dev/null
echo precious >"$work/precious"
echo "f $work/precious" >>"$data/tavrin-bridge/installed"
if output=$(as_user "$home" sh "$data/tavrin-bridge/uninstall.sh" 2>&1); then
  check "uninstall.sh fails when it keeps a recorded file" false
fi
check "the file elsewhere stays" [ "$(cat "$work/precious")" = precious ]
check "the kept file is named" sh -c 'printf "%s" "$1" | grep -q "^  $2\$"' - "$output" "$work/precious"
check "the record stays" [ -f "$data/tavrin-bridge/installed" ]
check "it does not say removed" [ "${output#*is removed}" = "$output" ]

# A running Bridge is stopped before its files go.
new_home
as_user "$home" sh "$tarball/install.sh" >/dev/null
as_user "$home" "$home/.local/bin/tavrin-bridge" &
bridge_pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$run/TavrinBridge-$(id -u).lock" ] && break; sleep 0.1; done
sleep 0.2
check "uninstall.sh succeeds with a Bridge running" as_user "$home" sh "$data/tavrin-bridge/uninstall.sh" >/dev/null
check "the running Bridge was stopped" sh -c '! kill -0 "$1" 2>/dev/null' - "$bridge_pid"
wait "$bridge_pid" 2>/dev/null || true
bridge_pid=

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "all passed"
