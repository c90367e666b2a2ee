#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libptfork1 and libptfork-dev for amd64 (natively)
# and for i386, arm64 and armhf (cross builds from amd64 with
# Debian's cross compilers) from a copy of the tree, into
# build/packages/<arch>/, and checks each set with lintian: no errors and no
# warnings. Usage: scripts/packages.sh [ARCH...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/arches.sh
scripts/deps.sh packages
version=$(sed -n 's/^project(ptfork VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
host=$(dpkg --print-architecture)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=("${package_arches[@]}")
for arch in "${arches[@]}"; do
  out=build/packages/$arch
  rm -rf "$out"
  mkdir -p "$out/ptfork-$version"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$out/ptfork-$version"
  cross=()
  [ "$arch" = "$host" ] || cross=(-a"$arch" -Pcross,nocheck)
  echo "=== packages for $arch"
  (cd "$out/ptfork-$version" &&
    DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc "${cross[@]}" >../build.log 2>&1) || {
    tail -40 "$out/build.log" >&2
    exit 1
  }
  lintian --fail-on error,warning --display-info "$out"/ptfork_"$version"_"$arch".changes
done
echo "packages: build/packages/{$(IFS=,; echo "${arches[*]}")}"
