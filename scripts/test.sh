#!/usr/bin/env bash
# Builds and runs every test on every preset: x86_64, i386, and x86_64 under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Then lints.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/i386-programs.sh
jobs=$(nproc)
for preset in default i386 asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
scripts/lint.sh
