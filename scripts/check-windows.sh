#!/usr/bin/env bash
# Cross-compiles the Windows-only code (platform layer and notification-area icon) with MinGW-w64,
# warnings as errors, builds the program file's resources, and links a small tray program
# (tests/windows/tray_smoke.cpp) to run by hand on Windows. Nothing here runs Windows code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cxx=x86_64-w64-mingw32-g++-posix  # the POSIX-threads runtime: std::thread and std::mutex
windres=x86_64-w64-mingw32-windres
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# <tavrin/build_config.h> with the build's default values.
mkdir -p "$work/generated/tavrin"
config_in=src/core/build_config.h.in
config_out=$work/generated/tavrin/build_config.h
cp "$config_in" "$config_out"
for name in $(grep -o '@[A-Z_]*@' "$config_in" | tr -d @); do
  value=$(sed -n "s/^set($name \"\\([^\"]*\\)\".*/\\1/p" CMakeLists.txt)
  [ -n "$value" ] || { echo "check-windows: no default for $name" >&2; exit 1; }
  sed -i "s|@$name@|$value|" "$config_out"
done

# _POSIX_THREAD_SAFE_FUNCTIONS: MinGW then declares localtime_r and gmtime_r, which the logger uses.
flags=(-std=c++23 -O1 -Wall -Wextra -Werror -D_POSIX_THREAD_SAFE_FUNCTIONS -I"$root/src" -I"$work/generated")
sources=(
  src/platform/windows/*.cpp src/tray/windows/*.cpp
  src/tray/tray_model.cpp src/tray/tray_text.cpp src/tray/tray_icon.cpp
  src/tray/tray_task.cpp src/tray/tray_config.cpp src/core/encoding.cpp src/core/log.cpp
  tests/windows/tray_smoke.cpp
)
for source in "${sources[@]}"; do
  printf '%s -o %s\n' "$root/$source" "$work/$(tr / _ <<<"$source").o"
done | xargs -P "$(nproc)" -n 3 "$cxx" "${flags[@]}" -c

# The application icon, drawn on this machine, and the resources that carry it with the manifest.
g++ -std=c++23 -O1 -Wall -Wextra -Werror -I"$root/src" -I"$root/tools/tray-icon" \
  tools/tray-icon/main.cpp tools/tray-icon/icon_file.cpp src/tray/tray_icon.cpp src/core/encoding.cpp src/core/png_encode.cpp \
  -lpng -o "$work/tavrin-tray-icon"
"$work/tavrin-tray-icon" "$work/tavrin_bridge.ico"
"$windres" -I "$work" -I "$root/src/tray/windows" src/tray/windows/tavrin_bridge.rc -O coff -o "$work/resources.o"

"$cxx" -static -o "$work/tray_smoke.exe" \
  "$work"/src_tray_*.o "$work"/src_core_*.o "$work"/tests_windows_tray_smoke.cpp.o "$work/resources.o" \
  -lshell32 -luser32
resources=$("$windres" -i "$work/tray_smoke.exe" -O rc)
[ "$(grep -c 'RT_ICON \*/' <<<"$resources")" -eq 7 ] || { echo "check-windows: expected 7 icon images" >&2; exit 1; }
grep -q 'RT_MANIFEST' <<<"$resources" || { echo "check-windows: no manifest" >&2; exit 1; }
echo "check-windows: ${#sources[@]} sources and the resources build; tray_smoke.exe links"
