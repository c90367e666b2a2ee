#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libptfork1 and libptfork-dev for amd64 (natively)
# and i386 (a cross build from amd64) from a copy of the tree, into
# build/packages/<arch>/, and checks each set with lintian: no errors and no
# warnings. Usage: scripts/packages.sh
#
# The i386 build uses the multilib compiler that the i386 preset uses, under
# the names a cross build asks for: Debian's i686 cross compiler conflicts
# with gcc-multilib, so the two cannot be installed together.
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
  path=$PATH
  if [ "$arch" != "$host" ]; then
    cross=(-a"$arch" -Pcross,nocheck)
    tools=$PWD/$out/tools
    gnu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    mkdir -p "$tools"
    for compiler in gcc g++; do
      printf '#!/bin/sh\nexec %s -m32 "$@"\n' "$compiler" >"$tools/$gnu-$compiler"
      chmod +x "$tools/$gnu-$compiler"
    done
    # The host's binutils read and write 32-bit x86 objects too.
    for tool in ar nm objcopy objdump ranlib readelf strip; do
      ln -s "$(command -v "$tool")" "$tools/$gnu-$tool"
    done
    path=$tools:$PATH
  fi
  echo "=== packages for $arch"
  (cd "$out/ptfork-$version" &&
    PATH=$path DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc "${cross[@]}" \
      >../build.log 2>&1) || {
    tail -40 "$out/build.log" >&2
    exit 1
  }
  lintian --fail-on error,warning --display-info "$out"/ptfork_"$version"_"$arch".changes
done
echo "packages: build/packages/amd64 and build/packages/i386"
