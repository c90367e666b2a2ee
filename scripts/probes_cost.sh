#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark programs of the default and musl presets with the
# probes and without (build/PRESET and build/PRESET-noprobes), and compares
# their instruction counts (scripts/probes_cost.py), written as JSON to the
# file named, if one is.
# Usage: scripts/probes_cost.sh [JSON]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
dirs=()
for preset in default musl; do
  cmake --preset "$preset" -DPTFORK_PROBES=ON >/dev/null
  cmake --preset "$preset" -B "build/$preset-noprobes" -DPTFORK_PROBES=OFF >/dev/null
  for dir in "build/$preset" "build/$preset-noprobes"; do
    cmake --build "$dir" -j 4 --target bench_programs >/dev/null
  done
  dirs+=("build/$preset" "build/$preset-noprobes")
done
python3 scripts/probes_cost.py ${1:+--json "$1"} "${dirs[@]}"
