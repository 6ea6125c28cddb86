#!/bin/sh
# Removes what install.sh installed for the current user, and nothing else: the files it recorded,
# then the folders it made if they are empty. The Bridge's cache (~/.cache/Tavrin) is the user's
# own and stays. --quiet: no closing message (install.sh replacing an earlier installation).
set -eu
data_dir=${XDG_DATA_HOME:-$HOME/.local/share}
manifest=$data_dir/tavrin-bridge/installed
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
[ -f "$manifest" ] || fail "Tavrin Bridge is not installed for this user ($manifest is missing)"

# An enabled unit leaves a link behind once its file is gone.
if command -v systemctl >/dev/null 2>&1; then
  systemctl --user disable --now tavrin-bridge.service >/dev/null 2>&1 || true
fi

# Only what lies in the user's home, whatever the record says.
inside_home() { case $1 in "$HOME"/*) ! expr "$1" : '.*/\.\./' >/dev/null ;; *) false ;; esac; }

folders=$(mktemp)
trap 'rm -f "$folders"' EXIT
while read -r kind path; do
  inside_home "$path" || continue
  case $kind in
    f) if [ "$path" != "$manifest" ]; then rm -f "$path"; fi ;;
    d) echo "$path" >>"$folders" ;;
  esac
done <"$manifest"
rm -f "$manifest"
# Deepest first; a folder that now holds something else of the user's stays.
sort -r "$folders" | while read -r path; do rmdir "$path" 2>/dev/null || true; done

if command -v systemctl >/dev/null 2>&1; then systemctl --user daemon-reload >/dev/null 2>&1 || true; fi
[ "${1:-}" = --quiet ] || echo "Tavrin Bridge is removed; its cache in ${XDG_CACHE_HOME:-$HOME/.cache}/Tavrin stays."
