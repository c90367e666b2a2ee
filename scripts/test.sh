#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test on every preset: x86_64; i386 (natively);
# aarch64, armhf, riscv64, armel, ppc64el and s390x (under qemu-user); and
# x86_64 under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer; and with musl on x86_64, i386, aarch64, armhf and (where
# the release builds musl for them) riscv64, armel, ppc64el and s390x.
# Then builds as users and distributions build, with plain CMake and no
# preset: clang, and GCC with the distributions' packaging flags (link-time
# optimisation included), each running every test but the Spin searches; and every other build
# type, built. Then builds the Debian packages for amd64, i386, arm64, armhf
# and (where their C library installs here) riscv64, armel, ppc64el and s390x
# and checks them, and lints.
#
# Usage: scripts/test.sh [-j JOBS] [--skip PRESET,...] [--release RELEASE [--root]]
#   -j JOBS           build and test with JOBS at a time (default: every core)
#   --skip PRESETS    leave out these presets or plain builds (comma-separated:
#                     clang, lto, debug, release, minsizerel), saying so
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
plain_builds=(clang lto debug release minsizerel)
for preset in "${skip[@]}"; do
  printf '%s\n' "${plain_builds[@]}" | grep -qx -- "$preset" ||
    grep -q "\"name\": \"$preset\"" CMakePresets.json || { echo "no preset $preset to skip" >&2; exit 2; }
done
skipped() {
  printf '%s\n' "${skip[@]}" | grep -qx -- "$1"
}

scripts/deps.sh test
source scripts/arches.sh
scripts/target-programs.sh i386 arm64 armhf "${optional_arches[@]}"
presets=(default i386 aarch64 armhf riscv64 armel ppc64el s390x asan tsan musl musl-i386
  musl-aarch64 musl-armhf)
# The musl presets of the optional architectures (named by their Debian
# architecture), where the release builds musl for them.
for arch in "${optional_arches[@]}"; do
  if [ -f "/usr/lib/$(multiarch "$arch" | sed 's/-gnu/-musl/')/musl-gcc.specs" ]; then
    presets+=("musl-$arch")
  elif published "$arch"; then
    echo "=== musl-$arch skipped: $(release) builds no musl for $arch"
  else
    echo "=== musl-$arch skipped: $(release) publishes no $arch"
  fi
done
for preset in "${presets[@]}"; do
  if skipped "$preset"; then
    echo "=== $preset skipped (--skip)"
    continue
  fi
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The builds users and distributions make: plain CMake, no preset, warnings
# fatal as in the presets. The clang build takes no build type (the project's
# default), the packaging build Debian's None (the flags alone); the presets
# are RelWithDebInfo. The packaging flags are those of the big
# distributions' package builds.
packaging_flags="-O3 -flto=auto -D_FORTIFY_SOURCE=3 -fstack-protector-strong"
packaging_flags+=" -fstack-clash-protection -fcf-protection"
# plain NAME TEST|BUILD CMAKE_ARGS...: configures and builds build/plain-NAME,
# and with TEST runs its suite.
plain() {
  local name=$1 what=$2 start=$SECONDS
  shift 2
  if skipped "$name"; then
    echo "=== plain $name skipped (--skip)"
    return 0
  fi
  echo "=== plain $name: $*"
  rm -rf "build/plain-$name"
  cmake -S . -B "build/plain-$name" -DPTFORK_WERROR=ON "$@"
  cmake --build "build/plain-$name" -j "$jobs"
  # Every test but the Spin searches (model_*), which check the registry
  # lock's model rather than anything compiled, and run in the presets.
  if [ "$what" = test ]; then
    ctest --test-dir "build/plain-$name" -j "$jobs" --output-on-failure --timeout 300 \
      --no-tests=error -E '^model_'
  fi
  echo "=== plain $name took $((SECONDS - start)) s"
}
CC=clang CXX=clang++ plain clang test
CFLAGS=$packaging_flags CXXFLAGS=$packaging_flags LDFLAGS=-flto=auto \
  plain lto test -DCMAKE_BUILD_TYPE=None
plain debug build -DCMAKE_BUILD_TYPE=Debug
plain release build -DCMAKE_BUILD_TYPE=Release
plain minsizerel build -DCMAKE_BUILD_TYPE=MinSizeRel

echo "=== Debian packages"
scripts/packages.sh
tests/packages/check.sh
scripts/lint.sh
