#!/usr/bin/env bash
# Builds the test programs of the objects that run threads (core context, HTTP server shutdown,
# ExtUI resolver, terrain store and its workers, pairing manager, presentation state) with
# ThreadSanitizer and runs all their tests (the network-namespace tests included: they run clean).
# Any data race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Each test folder's binaries; ctest run in a folder runs only the tests defined there.
folders=(core http extui terrain pairing presentation)
binaries=(core_tests http_tests http_proxy_tests extui_tests terrain_tests terrain_cache_tests pairing_tests asset_proxy_tests
  pairing_browser_tests presentation_tests)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" -DTAVRIN_SANITIZE_THREAD=ON >/dev/null
cmake --build build-tsan --target "${binaries[@]}" -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for folder in "${folders[@]}"; do
  ctest --test-dir "build-tsan/tests/$folder" --output-on-failure -j "$jobs" --timeout 600
done
