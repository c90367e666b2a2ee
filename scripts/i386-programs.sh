#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's i386 builds of dash and python into build/i386-programs, so
# that the i386 preset can preload its library into programs written
# elsewhere. Nothing is installed on the system.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/i386-programs
[ -x "$dest/bin/dash" ] && [ -x "$dest/usr/bin/python3.11" ] && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
  "${sudo[@]}" apt-get update -qq
fi
debs=$(mktemp -d)
chmod 777 "$debs"
packages=(dash:i386 python3.11-minimal:i386 libpython3.11-minimal:i386 libexpat1:i386
          zlib1g:i386 libssl3:i386)
(cd "$debs" && apt-get download -qq "${packages[@]}" 2>/dev/null) ||
  { "${sudo[@]}" apt-get update -qq && (cd "$debs" && apt-get download -qq "${packages[@]}"); }
mkdir -p "$dest"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$dest"
done
rm -rf "$debs"
echo "unpacked i386 programs into $dest"
