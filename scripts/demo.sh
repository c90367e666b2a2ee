#!/usr/bin/env bash
# Builds the library and the demo for the host, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake --preset default -DPTFORK_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target demo >/dev/null
exec build/default/examples/demo
