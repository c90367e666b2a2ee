#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test on every preset: x86_64; i386 (natively);
# aarch64, armhf and riscv64 (under qemu-user); and x86_64 under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer;
# and with musl on x86_64, i386, aarch64 and armhf.
# Then builds the Debian packages for amd64, i386, arm64 and armhf and checks
# them, and lints.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/target-programs.sh i386 arm64 armhf
jobs=$(nproc)
for preset in default i386 aarch64 armhf riscv64 asan tsan musl musl-i386 musl-aarch64 musl-armhf; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== Debian packages"
scripts/packages.sh
tests/packages/check.sh
scripts/lint.sh
