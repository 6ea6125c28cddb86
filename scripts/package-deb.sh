#!/usr/bin/env bash
# Builds the Debian package build-deb/tavrin-bridge_<version>_amd64.deb from the CMake install rules
# and prints its path. TAVRIN_BUILD_DIR names a configured build folder to reuse (CI passes its test
# build); by default the package gets a folder of its own, without the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run package
out=$PWD/build-deb
build=${TAVRIN_BUILD_DIR:-$out/cmake}
if [ ! -f "$build/CMakeCache.txt" ]; then
  # The changelog's date is the last commit's, so one commit gives one package.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s) \
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tavrin-bridge tavrin-desktop-files
mkdir -p "$out"
rm -rf "$out"/tavrin-bridge_*.deb "$out/_CPack_Packages"
(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"/tavrin-bridge_*_amd64.deb
