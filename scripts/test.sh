#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test on every preset: x86_64; i386 (natively);
# aarch64, armhf and riscv64 (under qemu-user); and x86_64 under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer;
# and with musl on x86_64, i386, aarch64, armhf and (where the release builds
# musl for it) riscv64.
# Then builds the Debian packages for amd64, i386, arm64, armhf and (where the
# release publishes it) riscv64 and checks them, and lints.
#
# Usage: scripts/test.sh [-j JOBS] [--skip PRESET,...] [--release RELEASE [--root]]
#   -j JOBS           build and test with JOBS at a time (default: every core)
#   --skip PRESETS    leave out these presets (comma-separated), saying so
#   --release RELEASE run all this in a fresh chroot of that Debian release
#                     (bookworm, trixie, sid, ...): see scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
skip=()
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --skip) IFS=, read -ra skip <<<"$2"; shift 2 ;;
    --release) exec scripts/release.sh "${args[@]}" ;;
    *) echo "usage: $0 [-j JOBS] [--skip PRESET,...] [--release RELEASE [--root]]" >&2; exit 2 ;;
  esac
done
for preset in "${skip[@]}"; do
  grep -q "\"name\": \"$preset\"" CMakePresets.json || { echo "no preset $preset to skip" >&2; exit 2; }
done

scripts/deps.sh test
source scripts/arches.sh
scripts/target-programs.sh i386 arm64 armhf riscv64
presets=(default i386 aarch64 armhf riscv64 asan tsan musl musl-i386 musl-aarch64 musl-armhf)
if [ -f /usr/lib/riscv64-linux-musl/musl-gcc.specs ]; then
  presets+=(musl-riscv64)
elif published riscv64; then
  echo "=== musl-riscv64 skipped: $(release) builds no musl for riscv64"
else
  echo "=== musl-riscv64 skipped: $(release) publishes no riscv64"
fi
for preset in "${presets[@]}"; do
  if printf '%s\n' "${skip[@]}" | grep -qx "$preset"; then
    echo "=== $preset skipped (--skip)"
    continue
  fi
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== Debian packages"
scripts/packages.sh
tests/packages/check.sh
scripts/lint.sh
