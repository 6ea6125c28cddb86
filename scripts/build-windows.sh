#!/usr/bin/env bash
# Cross-builds the Bridge for Windows x64 with MinGW-w64: build-windows/tavrin-bridge.exe (GUI
# subsystem, with its icon and manifest), the test version of it, the portable test programs, and
# the installer build-windows/TavrinBridge-<version>-setup.exe with the program stripped of its
# debugging information in build-windows/dist/.
# Everything is linked statically; the program may need only DLLs that ship with Windows.
#
# Usage: scripts/build-windows.sh [BUILD_DIR]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-windows}
triple=x86_64-w64-mingw32
jobs=${TAVRIN_JOBS:-2}

say() { echo "build-windows: $*" >&2; }

# The libraries, built once and cached outside the clone.
deps=$(scripts/build-windows-deps.sh | tail -n 1)

# The application icon is drawn on this machine by the native tool, from the same drawing as the
# tray icon.
host_tools=$build/host
mkdir -p "$host_tools"
if [ ! -x "$host_tools/tavrin-tray-icon" ] || [ -n "$(find tools/tray-icon src/tray/tray_icon.cpp src/tray/tray_icon.h \
    src/core/png_encode.cpp src/core/encoding.cpp -newer "$host_tools/tavrin-tray-icon" -print -quit)" ]; then
  ${CXX:-g++} -std=c++23 -O1 -Wall -Wextra -Werror -I"$root/src" -I"$root/tools/tray-icon" \
    tools/tray-icon/main.cpp tools/tray-icon/icon_file.cpp src/tray/tray_icon.cpp src/core/encoding.cpp \
    src/core/png_encode.cpp -lpng -o "$host_tools/tavrin-tray-icon"
fi
"$host_tools/tavrin-tray-icon" "$host_tools/tavrin_bridge.ico.tmp"
cmp -s "$host_tools/tavrin_bridge.ico.tmp" "$host_tools/tavrin_bridge.ico" 2>/dev/null ||
  mv "$host_tools/tavrin_bridge.ico.tmp" "$host_tools/tavrin_bridge.ico"
rm -f "$host_tools/tavrin_bridge.ico.tmp"

ccache_args=()
if command -v ccache >/dev/null; then
  ccache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTAVRIN_WINDOWS_DEPS="$deps" \
  -DTAVRIN_WINDOWS_ICON="$root/$host_tools/tavrin_bridge.ico" -DTAVRIN_REPRODUCIBLE=ON "${ccache_args[@]}" >/dev/null
# The programs and the test programs; the developer tools only as the libraries the tests link.
targets=(tavrin-bridge tavrin-bridge-under-test tray_smoke tray_menu_exit)
while IFS= read -r target; do targets+=("$target"); done < <(
  ninja -C "$build" -t targets all | sed -n 's|^\(tests/[^:]*_tests\.exe\): .*|\1|p')
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Only DLLs that ship with Windows.
allowed='^(kernel32|user32|gdi32|shell32|ole32|oleaut32|advapi32|ws2_32|mswsock|iphlpapi|crypt32|bcrypt|comctl32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|secur32|shlwapi|rpcrt4|userenv)\.dll$'
for program in "$build"/*.exe; do
  unexpected=$($triple-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$allowed" || true)
  if [ -n "$unexpected" ]; then
    say "$program needs DLLs that Windows does not ship: $unexpected"
    exit 1
  fi
done
# No waiting on atomics (std::latch, std::barrier, semaphores, std::jthread, atomic wait): this
# libstdc++ checks the value outside the lock its notifier never takes, so a wake-up can be lost
# and a thread sleep for ever. Its shared waiter table shows in any program that uses them.
for program in "$build"/*.exe "$build"/tests/*/*.exe; do
  [[ $program == *setup.exe ]] && continue
  if [ "$($triple-nm "$program" | grep -c '__waiter_pool_base')" -gt 0 ]; then
    say "$program waits on atomics, which can miss wake-ups on Windows: use a mutex and condition variable"
    exit 1
  fi
done
resources=$($triple-windres -i "$build/tavrin-bridge.exe" -O rc)
[ "$(grep -c 'RT_ICON \*/' <<<"$resources")" -eq 7 ] || { say "expected 7 icon images in tavrin-bridge.exe"; exit 1; }
grep -q 'RT_MANIFEST' <<<"$resources" || { say "no manifest in tavrin-bridge.exe"; exit 1; }
# Read whole first: grep -q would end the pipe early, and pipefail would count objdump's SIGPIPE.
headers=$($triple-objdump -p "$build/tavrin-bridge.exe")
grep -q 'Subsystem\s*00000002' <<<"$headers" || { say "tavrin-bridge.exe is not a GUI-subsystem program"; exit 1; }

mkdir -p "$build/dist"
$triple-strip -o "$build/dist/tavrin-bridge.exe" "$build/tavrin-bridge.exe"
scripts/authenticode-sign.sh "$build/dist/tavrin-bridge.exe"  # when a certificate is configured
version=$(sed -n 's/^TAVRIN_BRIDGE_VERSION:STRING=//p' "$build/CMakeCache.txt")
scripts/build-installer.sh "$build/dist/tavrin-bridge.exe" "$version" "$build" "$host_tools/tavrin_bridge.ico"
say "$build/tavrin-bridge.exe, the test programs and the installer are built"
