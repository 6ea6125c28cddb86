#!/usr/bin/env bash
# Builds tests/windows/deps with the MinGW toolchain against the prefix of build-windows-deps.sh,
# checks that the program needs only Windows' own DLLs, and runs it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=$(scripts/build-windows-deps.sh | tail -n 1)
work=$(mktemp -d)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# Wine's server for the private prefix ends before the prefix is removed.
trap '[ ! -d "$work/wine" ] || WINEPREFIX="$work/wine" "$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT

cmake -S tests/windows/deps -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTAVRIN_WINDOWS_DEPS="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$(nproc)"
program=$work/build/deps_check.exe

# Every DLL the program imports must ship with Windows.
system_dlls='^(kernel32|user32|advapi32|ws2_32|crypt32|bcrypt|gdi32|shell32|ole32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "deps_check.exe imports: $(echo $imports)"
if grep -Ev "$system_dlls" <<<"$imports"; then
  echo "check-windows-deps: the DLLs above do not ship with Windows" >&2
  exit 1
fi

# A private Wine prefix, removed with the rest.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "check-windows-deps: wine64 is not installed" >&2; exit 1; }
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot --init >/dev/null 2>&1  # the prefix is made first, so that the output is the program's
"$wine" "$program"
