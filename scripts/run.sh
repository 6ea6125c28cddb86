#!/usr/bin/env bash
# Builds the Bridge and runs it in the foreground; arguments go to the Bridge (e.g. -listen=127.0.0.1:9000).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF >/dev/null  # no test libraries here
cmake --build build --target tavrin-bridge
exec ./build/tavrin-bridge "$@"
