#!/usr/bin/env bash
# Checks that the committed sources give the same release bytes wherever they are built: builds
# the Linux packages (scripts/package-linux.sh) twice, from two clones of HEAD in folders of
# different names and depths, under another umask, time zone and locale, without the compiler
# cache, and compares the packages, their bills of materials and SHA256SUMS. With --windows it
# does the same for the Windows program and installer (scripts/build-windows.sh).
#   scripts/check-reproducible.sh [--windows]
# Prints "identical", or names the files that differ (with diffoscope's report when it is
# installed) and fails. Uncommitted changes are not part of the check: it builds HEAD.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=false
case "${1:-}" in
  "") ;;
  --windows) windows=true ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac
say() { echo "check-reproducible: [${SECONDS} s] $*"; }

work=$(mktemp -d /tmp/tavrin-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
first=$work/a/src
second=$work/second-build/with/another/path/tavrin
git clone --quiet --no-hardlinks "$PWD" "$first"
git clone --quiet --no-hardlinks "$PWD" "$second"
say "two clones of $(git rev-parse --short HEAD): $first and $second"

# The second build's locale: another one the system has, else the plain C locale.
other_locale=$(locale -a 2>/dev/null | grep -vixE 'c|posix|c\.utf-?8' | head -n 1 || true)
build() {  # clone umask time-zone locale
  (
    cd "$1"
    umask "$2"
    export TZ=$3 LC_ALL=$4 CCACHE_DISABLE=1
    unset SOURCE_DATE_EPOCH TAVRIN_RELEASE_KEY TAVRIN_AUTHENTICODE_CERT TAVRIN_AUTHENTICODE_KEY
    scripts/package-linux.sh >"$1.linux.log" 2>&1 || { tail -n 40 "$1.linux.log" >&2; exit 1; }
    if $windows; then
      scripts/build-windows.sh >"$1.windows.log" 2>&1 || { tail -n 40 "$1.windows.log" >&2; exit 1; }
    fi
  )
}
build "$first" 022 UTC C.UTF-8
say "first build done (umask 022, UTC, C.UTF-8)"
build "$second" 077 Pacific/Chatham "${other_locale:-C}"
say "second build done (umask 077, Pacific/Chatham, ${other_locale:-C})"

# The signature and its key are made for each build; everything they sign must match.
compared=()
differ=()
for file in "$first"/build-linux/tavrin-bridge[_-]*.{deb,rpm,tar.gz}{,.spdx.json} "$first"/build-linux/SHA256SUMS; do
  compared+=("build-linux/$(basename "$file")")
done
if $windows; then
  compared+=(build-windows/dist/tavrin-bridge.exe)
  for file in "$first"/build-windows/TavrinBridge-*-setup.exe; do compared+=("build-windows/$(basename "$file")"); done
fi
for file in "${compared[@]}"; do
  if ! cmp -s "$first/$file" "$second/$file"; then
    differ+=("$file")
  fi
done
if ((${#differ[@]} == 0)); then
  say "identical: ${compared[*]}"
  exit 0
fi
say "DIFFERENT: ${differ[*]}"
if command -v diffoscope >/dev/null; then
  for file in "${differ[@]}"; do diffoscope --text - "$first/$file" "$second/$file" | head -n 200 || true; done
else
  say "install diffoscope for a report of what differs inside them"
fi
exit 1
