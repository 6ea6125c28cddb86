#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, the Linux packages, Windows under Wine (with
# its installer), AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzers, ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run package test
jobs=$(nproc)
# The compiler cache matches across clones in other folders: paths inside the clone are hashed
# relative to it, and the build folder's own path is left out.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=ON  # run.sh may have turned them off
./scripts/check-linux.sh  # the Linux packages, from their own self-contained build in build-linux
TAVRIN_JOBS=$jobs ./scripts/build-windows.sh  # the whole program and its installer, cross-built for Windows
./scripts/test-windows.sh build-windows build  # its tests and a smoke test under Wine
version=$(sed -n 's/^TAVRIN_BRIDGE_VERSION:STRING=//p' build-windows/CMakeCache.txt)
./scripts/test-installer.sh build-windows/TavrinBridge-"$version"-setup.exe build-windows/dist/tavrin-bridge.exe
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DTAVRIN_SANITIZE=ON
./scripts/fuzz.sh
./scripts/tsan.sh
