#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libptfork1 and libptfork-dev for amd64 (natively)
# and i386 (cross-built with Debian's cross toolchain) from a copy of the
# tree, into build/packages/<arch>/, and checks each set with lintian: no
# errors and no warnings. Usage: scripts/packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh packages
version=$(sed -n 's/^project(ptfork VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
host=$(dpkg --print-architecture)
for arch in amd64 i386; do
  out=build/packages/$arch
  rm -rf "$out"
  mkdir -p "$out/ptfork-$version"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$out/ptfork-$version"
  cross=()
  [ "$arch" = "$host" ] || cross=(-a"$arch")
  echo "=== packages for $arch"
  (cd "$out/ptfork-$version" && dpkg-buildpackage -b -us -uc "${cross[@]}" >../build.log 2>&1) || {
    tail -40 "$out/build.log" >&2
    exit 1
  }
  lintian --fail-on error,warning --display-info "$out"/ptfork_"$version"_"$arch".changes
done
echo "packages: build/packages/amd64 and build/packages/i386"
