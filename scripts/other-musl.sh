#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks another Debian release's musl-dev for one architecture into
# build/other-musl/<Debian architecture>/root, for the test that links the
# static archive against a musl it was not built with. Nothing is installed
# on the system: apt reads that release from this machine's own mirror into
# lists of its own beside the unpacked files. The other release is Debian 13
# (trixie), or Debian 12 (bookworm) on trixie itself. Where the mirror serves
# no such package, the file "skip" there says why.
# Usage: scripts/other-musl.sh DEBIAN_ARCH   (e.g. amd64, i386, arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/arches.sh
source scripts/mirror.sh
[ $# -eq 1 ] || { echo "usage: $0 DEBIAN_ARCH" >&2; exit 2; }
arch=$1
[ -n "$(multiarch "$arch")" ] || { echo "no Debian architecture $arch" >&2; exit 2; }
here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
other=trixie
[ "$here" != trixie ] || other=bookworm
dest=build/other-musl/$arch
mkdir -p "$dest"
# One fetch at a time for each architecture: presets may test at once.
exec 9>"$dest/lock"
flock 9
[ -f "$dest/unpacked" ] && exit 0
rm -f "$dest/skip"
say_skip() {
  echo "$*" >"$dest/skip"
  cat "$dest/skip"
  exit 0
}
url=$(mirror | head -1)
[ -n "$url" ] || say_skip "no Debian mirror in /etc/apt/sources.list*"
apt=$PWD/$dest/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
: >"$apt/status"
echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $url $other main" \
  >"$apt/sources.list"
options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::Etc::PreferencesParts=/nonexistent -o "Dir::State::Lists=$apt/lists"
  -o "Dir::Cache=$apt/cache" -o "Dir::State::Status=$apt/status" -o "APT::Architectures::=$arch"
  -o Acquire::Languages=none -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt-get "${options[@]}" update >"$apt/update.log" 2>&1 ||
  say_skip "the mirror serves no Debian $other for $arch ($(tail -1 "$apt/update.log"))"
rm -rf "$dest/debs" "$dest/root"
mkdir -p "$dest/debs"
(cd "$dest/debs" && apt-get "${options[@]}" download "musl-dev:$arch" >"$apt/download.log" 2>&1) ||
  say_skip "the mirror serves no musl-dev for $arch in Debian $other ($(tail -1 "$apt/download.log"))"
for deb in "$dest"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
done
rm -rf "$dest/debs"
echo "$other" >"$dest/unpacked"
echo "unpacked Debian $other's musl-dev for $arch into $dest/root"
