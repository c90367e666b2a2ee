#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libptfork1 and libptfork-dev for amd64 (natively)
# and for i386, arm64, armhf and, where their C library installs here,
# riscv64, armel, ppc64el and s390x (cross builds from amd64 with Debian's
# cross compilers) from a copy of the tree, into
# build/packages/<arch>/, and checks each set with lintian: no errors and no
# warnings. The native build runs the tests as it builds (DEB_BUILD_OPTIONS
# is passed on; default parallel=<cores>). Usage: scripts/packages.sh [ARCH...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh packages
source scripts/arches.sh
version=$(sed -n 's/^project(ptfork VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
host=$(dpkg --print-architecture)
arches=("$@")
if [ ${#arches[@]} -eq 0 ]; then
  arches=("${package_arches[@]}")
  for arch in "${optional_arches[@]}"; do
    own_libc "$arch" || echo "=== no packages for $arch: $(not_installable "$arch")"
  done
fi
for arch in "${arches[@]}"; do
  out=build/packages/$arch
  rm -rf "$out"
  mkdir -p "$out/ptfork-$version"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$out/ptfork-$version"
  # The native build runs the tests (debian/rules); a cross build cannot.
  cross=() options=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
  if [ "$arch" != "$host" ]; then
    cross=(-a"$arch" -Pcross,nocheck)
    options+=" nocheck"
  fi
  echo "=== packages for $arch"
  (cd "$out/ptfork-$version" &&
    DEB_BUILD_OPTIONS=$options dpkg-buildpackage -b -us -uc "${cross[@]}" >../build.log 2>&1) || {
    tail -40 "$out/build.log" >&2
    exit 1
  }
  lintian --fail-on error,warning --display-info "$out"/ptfork_"$version"_"$arch".changes
done
echo "packages: build/packages/{$(IFS=,; echo "${arches[*]}")}"
