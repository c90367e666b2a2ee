#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's builds of dash and python for each given architecture into
# build/programs/<multiarch triplet>, so that the presets for other
# architectures can preload their library into programs written elsewhere.
# Nothing is installed on the system.
# Usage: scripts/target-programs.sh DEBIAN_ARCH...   (e.g. i386 arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/arches.sh
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
updated=no
for arch in "$@"; do
  dest=build/programs/$(multiarch "$arch")
  [ -x "$dest/bin/dash" ] && [ -x "$dest/usr/bin/python3.11" ] && continue
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
    "${sudo[@]}" apt-get update -qq
    updated=yes
  fi
  debs=$(mktemp -d)
  chmod 777 "$debs"
  packages=()
  for pkg in dash python3.11-minimal libpython3.11-minimal libexpat1 zlib1g libssl3; do
    packages+=("$pkg:$arch")
  done
  if ! (cd "$debs" && apt-get download -qq "${packages[@]}" 2>/dev/null); then
    [ $updated = yes ] || { "${sudo[@]}" apt-get update -qq; updated=yes; }
    (cd "$debs" && apt-get download -qq "${packages[@]}")
  fi
  mkdir -p "$dest"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$dest"
  done
  rm -rf "$debs"
  echo "unpacked $arch programs into $dest"
done
