#!/usr/bin/env bash
# Builds the Bridge and runs it in the foreground; arguments go to the Bridge (e.g. -listen=127.0.0.1:9000).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tavrin-bridge
exec ./build/tavrin-bridge "$@"
