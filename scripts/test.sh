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

# The Debian 13 root the Linux packages are installed in (root only): made, or found in its cache,
# while the normal build runs, as making it mostly waits on the mirror.
root_log=$(mktemp)
trap 'rm -f "$root_log"' EXIT
root_job=
if [ "$(id -u)" -eq 0 ]; then
  ./scripts/debian-root.sh >"$root_log" 2>&1 &
  root_job=$!
fi
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=ON  # run.sh may have turned them off
[ -z "$root_job" ] || wait "$root_job" || { cat "$root_log" >&2; exit 1; }
./scripts/check-linux.sh  # the Linux packages, from their own self-contained build in build-linux
TAVRIN_JOBS=$jobs ./scripts/build-windows.sh  # the whole program and its installer, cross-built for Windows
./scripts/test-windows.sh build-windows build  # its tests and a smoke test under Wine
version=$(sed -n 's/^TAVRIN_BRIDGE_VERSION:STRING=//p' build-windows/CMakeCache.txt)
./scripts/test-installer.sh build-windows/TavrinBridge-"$version"-setup.exe build-windows/dist/tavrin-bridge.exe
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DTAVRIN_SANITIZE=ON
./scripts/fuzz.sh
./scripts/tsan.sh
