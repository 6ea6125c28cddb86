#!/bin/sh
# Removes what install.sh installed for the current user, and nothing else: the files it recorded,
# then the folders it made if they are empty. A running Bridge is stopped first. The Bridge's cache
# (~/.cache/Tavrin) is the user's own and stays. What it cannot remove it names, keeping the
# record, and ends with status 1. --quiet: no closing message (install.sh replacing an earlier
# installation).
set -eu
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# The record lies beside this script once installed; the data folder is the way to it otherwise.
manifest=$here/installed
[ -f "$manifest" ] || manifest=${XDG_DATA_HOME:-${HOME:?}/.local/share}/tavrin-bridge/installed
[ -f "$manifest" ] || fail "Tavrin Bridge is not installed for this user ($manifest is missing)"

# The folders install.sh installed into, as it spelled them; every path it recorded lies in one.
roots=$(sed -n 's/^r \(\/.*\)$/\1/p' "$manifest")
[ -n "$roots" ] || fail "$manifest names no folders it installed into; remove the files it lists by hand"
recorded_inside() {
  expr "$1" : '.*/\.\./' >/dev/null && return 1
  printf '%s\n' "$roots" | {
    while read -r root; do
      case $1 in "$root"/*) exit 0 ;; esac
    done
    exit 1
  }
}

# A Bridge that runs keeps its program file open and would serve on. Its unit when there is one;
# otherwise the process of this user that holds the instance lock.
if command -v systemctl >/dev/null 2>&1; then
  systemctl --user disable --now tavrin-bridge.service >/dev/null 2>&1 || true
fi
lock=${XDG_RUNTIME_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/Tavrin}/TavrinBridge-$(id -u).lock
lock_pattern=$(printf '%s' "$lock" | sed 's/[][*?\\]/\\&/g')  # find -lname takes a pattern
lock_holders() {
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock_pattern" 2>/dev/null | cut -d/ -f3 | sort -u |
    while read -r pid; do if [ -O "/proc/$pid" ]; then echo "$pid"; fi; done
}
if [ -e "$lock" ]; then
  holders=$(lock_holders)
  if [ -n "$holders" ]; then
    # shellcheck disable=SC2086 # one pid per word
    kill -TERM $holders 2>/dev/null || true
    waited=0
    while [ -n "$(lock_holders)" ] && [ $waited -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
    [ -z "$(lock_holders)" ] || fail "Tavrin Bridge (process $holders) did not stop; nothing was removed"
  fi
fi

folders=$(mktemp)
kept=$(mktemp)
trap 'rm -f "$folders" "$kept"' EXIT
# Folders are only removed when empty, so those install.sh made above its folders go too.
while read -r kind path; do
  case $kind in
    f) if ! recorded_inside "$path"; then
         echo "$path" >>"$kept"
       else
         case $path in */tavrin-bridge/installed) ;; *) rm -f "$path" || echo "$path" >>"$kept" ;; esac  # the record: last
       fi ;;
    d) echo "$path" >>"$folders" ;;
  esac
done <"$manifest"
if [ -s "$kept" ]; then
  echo "uninstall.sh: kept what lies outside the folders Tavrin Bridge was installed into, or could not be removed:" >&2
  sed 's/^/  /' "$kept" >&2
  echo "uninstall.sh: the record $manifest stays" >&2
  exit 1
fi
rm -f "$manifest"
# Deepest first; a folder that now holds something else of the user's stays.
sort -r "$folders" | while read -r path; do rmdir "$path" 2>/dev/null || true; done

if command -v systemctl >/dev/null 2>&1; then systemctl --user daemon-reload >/dev/null 2>&1 || true; fi
[ "${1:-}" = --quiet ] || echo "Tavrin Bridge is removed; its cache in ${XDG_CACHE_HOME:-$HOME/.cache}/Tavrin stays."
