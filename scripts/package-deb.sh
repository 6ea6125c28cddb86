#!/usr/bin/env bash
# Builds the Debian package build-deb/tavrin-bridge_<version>_amd64.deb from the CMake install rules
# and prints its path. It reuses the build folder of run.sh and test.sh (TAVRIN_BUILD_DIR names
# another) and builds only what the package holds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run package
out=$PWD/build-deb
build=${TAVRIN_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tavrin-bridge tavrin-desktop-files >&2  # stdout: the path alone
mkdir -p "$out"
rm -rf "$out"/tavrin-bridge_*.deb "$out/_CPack_Packages"
(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"/tavrin-bridge_*_amd64.deb
