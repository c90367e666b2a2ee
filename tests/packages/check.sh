#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the packages that scripts/packages.sh built, without installing them:
# each architecture's pair is unpacked into a scratch root, the symbols file
# is compared with the library's exports, and a C program is built against the
# unpacked tree through pkg-config and through find_package, and run, and so
# is a plain program with the library preloaded.
# Programs of other architectures run under qemu-user.
# Usage: tests/packages/check.sh [ARCH...]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/arches.sh
here=tests/install
version=$(sed -n 's/^project(ptfork VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "FAIL: $*" >&2; exit 1; }

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=("${package_arches[@]}")
for arch in "${arches[@]}"; do
  triplet=$(multiarch "$arch")
  cc=$(gnu_type "$arch")-gcc cxx=$(gnu_type "$arch")-g++
  mapfile -t run < <(emulator "$arch")
  out=build/packages/$arch
  root=$out/root
  rm -rf "$root" "$out/consumer"
  mkdir -p "$root"
  for pkg in libptfork1 libptfork-dev; do
    deb=$out/${pkg}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "no $deb: run scripts/packages.sh first"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
    dpkg-deb -x "$deb" "$root"
  done
  lib=$root/usr/lib/$triplet
  for f in libptfork.so.1 libptfork.so libptfork.a pkgconfig/ptfork.pc cmake/ptfork/ptforkConfig.cmake; do
    [ -e "$lib/$f" ] || fail "$arch: the packages lack usr/lib/$triplet/$f"
  done
  for f in usr/include/ptfork.h usr/share/man/man3/pthread_atfork.3ptfork.gz \
           usr/share/man/man3/fork.3ptfork.gz usr/share/man/man7/ptfork.7.gz; do
    [ -e "$root/$f" ] || fail "$arch: the packages lack $f"
  done

  # The symbols file, for this architecture, is exactly the library's exports.
  tests/packages/exports.sh "$lib/libptfork.so.1" "$arch" debian/libptfork1.symbols ||
    fail "$arch: the exports are not the symbols file's"

  # A C program against the unpacked tree.
  export PKG_CONFIG_PATH=$lib/pkgconfig
  # shellcheck disable=SC2046
  "$cc" "$here/consumer.c" -o "$out/pc_shared" $(pkg-config --cflags --libs ptfork)
  LD_LIBRARY_PATH=$lib "${run[@]}" "$out/pc_shared" shared >/dev/null || fail "$arch: pkg-config program"
  cmake -S "$here/consumer" -B "$out/consumer" -DCMAKE_PREFIX_PATH="$PWD/$root/usr" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" \
    >/dev/null || fail "$arch: find_package configure"
  cmake --build "$out/consumer" >/dev/null || fail "$arch: find_package build"
  LD_LIBRARY_PATH=$lib "${run[@]}" "$out/consumer/consumer_shared" shared >/dev/null ||
    fail "$arch: find_package program (shared)"
  "${run[@]}" "$out/consumer/consumer_static" static >/dev/null ||
    fail "$arch: find_package program (static)"
  # A plain threaded program with the packaged library preloaded, as the
  # package's autopkgtest runs it installed (debian/tests/preload).
  "$cc" debian/tests/preloaded.c -o "$out/preloaded" -pthread
  so=$PWD/$lib/libptfork.so.1
  LD_PRELOAD=$so "${run[@]}" "$out/preloaded" "$so" >/dev/null || fail "$arch: preloaded program"
  echo "packages $arch: unpacked, symbols match, consumers built and run, preload works"
done
