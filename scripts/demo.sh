#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the demo for the host, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTFORK_BUILD_TESTS=OFF \
  -DPTFORK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target demo >/dev/null
exec build/demo/examples/demo
