#!/bin/sh
# Installs Tavrin Bridge for the current user, without root, from this unpacked folder: the program
# into ~/.local/bin; the menu entry, icons, manual page and systemd user unit under
# ${XDG_DATA_HOME:-~/.local/share}; the autostart entry under ${XDG_CONFIG_HOME:-~/.config}. It
# records each file and folder as it makes it, with the folders it installed into, so that
# uninstall.sh (also copied to ${XDG_DATA_HOME:-~/.local/share}/tavrin-bridge/, with the program's
# copyright file and third-party notices) removes exactly that, even after an install that failed
# halfway. Running it again replaces an earlier installation.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "install.sh: $*" >&2; exit 1; }

[ -n "${HOME:-}" ] && [ -d "$HOME" ] || fail "HOME does not name a folder"
bin_dir=$HOME/.local/bin
data_dir=${XDG_DATA_HOME:-$HOME/.local/share}
config_dir=${XDG_CONFIG_HOME:-$HOME/.config}
state=$data_dir/tavrin-bridge
program=$bin_dir/tavrin-bridge
# The entries name the program by its path; desktop entries and units would need quoting otherwise.
case $program in
  *[!A-Za-z0-9._/+@-]*) fail "the path $program holds characters a desktop entry cannot name unquoted" ;;
esac
for root in "$bin_dir" "$data_dir" "$config_dir"; do
  case $root in /*) ;; *) fail "$root is not an absolute path" ;; esac
done
[ -x "$here/usr/bin/tavrin-bridge" ] || fail "run it from the unpacked tarball: $here/usr/bin/tavrin-bridge is missing"

if [ -f "$state/installed" ] && [ -x "$state/uninstall.sh" ]; then
  "$state/uninstall.sh" --quiet || fail "the earlier installation could not be removed"
fi

# The record grows here and is put in place after each step, so it always names what exists.
manifest=$(mktemp)
partial=
trap 'rm -f "$manifest" ${partial:+"$partial"}' EXIT
for root in "$bin_dir" "$data_dir" "$config_dir"; do echo "r $root" >>"$manifest"; done
recorded=false

# Writes the record as a new file beside the old one and renames it over it.
publish_record() {
  if $recorded; then
    partial=$(mktemp "$state/.installed.XXXXXX")
    cat "$manifest" >"$partial"
    chmod 644 "$partial"
    mv -fT "$partial" "$state/installed"
    partial=
  fi
}

# Creates the folders of $1 that are missing, recording each.
make_folders() {
  if [ ! -d "$1" ]; then
    make_folders "$(dirname "$1")"
    mkdir -m 755 "$1"
    echo "d $1" >>"$manifest"
    publish_record
  fi
}

# Copies $1 (relative to this folder) to $2 with mode $3; with $4, replaces /usr/bin/tavrin-bridge
# and a bare "tavrin-bridge" command by the installed program's path on lines starting with $4.
# The copy is made in $2's folder and renamed into place: a rename replaces a link at $2, where
# writing to $2 would write to whatever the link points at.
put() {
  make_folders "$(dirname "$2")"
  partial=$(mktemp "$(dirname "$2")/.tavrin-bridge.XXXXXX")
  if [ -n "${4:-}" ]; then
    sed -e "/^$4/s|/usr/bin/tavrin-bridge|$program|g" \
        -e "/^$4/s#\(^$4\|exec \)tavrin-bridge\b#\1$program#g" "$here/$1" >"$partial"
  else
    cat "$here/$1" >"$partial"
  fi
  chmod "$3" "$partial"
  mv -fT "$partial" "$2"
  partial=
  echo "f $2" >>"$manifest"
  publish_record
}

make_folders "$state"
echo "f $state/installed" >>"$manifest"
recorded=true
publish_record
put uninstall.sh "$state/uninstall.sh" 755
put usr/bin/tavrin-bridge "$program" 755
put usr/share/applications/tavrin-bridge.desktop "$data_dir/applications/tavrin-bridge.desktop" 644 '\(Try\)\?Exec='
put etc/xdg/autostart/tavrin-bridge.desktop "$config_dir/autostart/tavrin-bridge.desktop" 644 '\(Try\)\?Exec='
put usr/lib/systemd/user/tavrin-bridge.service "$data_dir/systemd/user/tavrin-bridge.service" 644 'ExecStart='
put usr/share/man/man1/tavrin-bridge.1.gz "$data_dir/man/man1/tavrin-bridge.1.gz" 644
for icon in "$here"/usr/share/icons/hicolor/*/apps/tavrin-bridge.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  put "usr/share/icons/hicolor/$size/apps/tavrin-bridge.png" "$data_dir/icons/hicolor/$size/apps/tavrin-bridge.png" 644
done
put usr/share/doc/tavrin-bridge/copyright "$state/copyright" 644
put usr/share/doc/tavrin-bridge/THIRD-PARTY-NOTICES "$state/THIRD-PARTY-NOTICES" 644

# A running user manager learns of the unit now rather than at the next login.
if command -v systemctl >/dev/null 2>&1; then systemctl --user daemon-reload >/dev/null 2>&1 || true; fi
echo "Tavrin Bridge is installed in $program and starts with your next desktop session."
echo "To start it now: $program &"
echo "To remove it: $state/uninstall.sh"
echo "Its copyright and the licences of the components in it: $state/copyright, $state/THIRD-PARTY-NOTICES"
case ":$PATH:" in *":$bin_dir:"*) ;; *) echo "Note: $bin_dir is not on your PATH." ;; esac
