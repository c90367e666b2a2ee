#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's builds of dash and python for each given architecture into
# build/programs/<multiarch triplet>, so that the presets for other
# architectures can preload their library into programs written elsewhere.
# Nothing is installed on the system. The packages are the release's own:
# python3-minimal names the python, and each package brings the shared
# libraries it depends on that are not installed here for its architecture
# (its other dependencies serve its maintainer scripts, which never run). Where the
# release publishes no such architecture, the file "skip" there says so.
# Usage: scripts/target-programs.sh DEBIAN_ARCH...   (e.g. i386 arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/arches.sh
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
updated=no
update() {
  [ $updated = yes ] || { "${sudo[@]}" apt-get update -qq; updated=yes; }
}

# libraries PKG:ARCH...: the shared library packages they depend on, one a line,
# alternatives and virtual names left out.
libraries() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "$@" 2>/dev/null | sed -n 's/^  *\(Pre\)\{0,1\}Depends: \([^<|]*\)$/\2/p' |
    grep -E '^(lib|zlib)' || true
}
# python ARCH: the release's python, as python3-minimal names it.
python() {
  apt-cache depends "python3-minimal:$1" 2>/dev/null |
    sed -n 's/^  *\(Pre\)\{0,1\}Depends: \(python3\.[0-9]*-minimal\)\(:[a-z0-9]*\)\{0,1\}$/\2/p' | head -1
}

for arch in "$@"; do
  dest=build/programs/$(multiarch "$arch")
  if ! published "$arch"; then
    mkdir -p "$dest"
    echo "$(release) publishes no $arch builds of dash and python" >"$dest/skip"
    cat "$dest/skip"
    continue
  fi
  rm -f "$dest/skip"
  # Unpacked since apt last read the archive or dpkg last installed anything.
  [ "$dest/unpacked" -nt /var/lib/apt/lists ] && [ "$dest/unpacked" -nt /var/lib/dpkg/status ] &&
    continue
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
    update
  fi
  python=$(python "$arch")
  [ -n "$python" ] || { update; python=$(python "$arch"); }
  [ -n "$python" ] || { echo "no python3-minimal for $arch in $(release)" >&2; exit 1; }
  # The closure of dash and python over what is not installed for $arch, a
  # level at a time (apt-cache is slow to start). Where the architecture's C
  # library is not installed here, its programs run on the cross compiler's
  # copy (scripts/arches.sh), which this release built from the same glibc,
  # so none is unpacked: a loader of one build with a C library of another
  # need not work.
  libc=()
  own_libc "$arch" || libc=(libc6)
  level=(dash "$python") packages=()
  while [ ${#level[@]} -gt 0 ]; do
    new=()
    for name in "${level[@]}"; do
      name=${name%%:*}
      printf '%s\n' "${packages[@]}" "${new[@]}" "${libc[@]}" | grep -qx "$name" && continue
      [ "$(dpkg-query -W -f='${Status}' "$name:$arch" 2>/dev/null)" = "install ok installed" ] &&
        continue
      new+=("$name")
    done
    [ ${#new[@]} -gt 0 ] || break
    packages+=("${new[@]}")
    mapfile -t level < <(libraries "${new[@]/%/:$arch}")
  done
  wanted=$(apt-cache policy "${packages[@]/%/:$arch}" |
    awk '/^[^ ]/ { name = $1 } /^ *Candidate:/ { print name, $2 }' | sort)
  [ -f "$dest/unpacked" ] && [ "$(cat "$dest/unpacked")" = "$wanted" ] && { touch "$dest/unpacked"; continue; }
  debs=$(mktemp -d)
  chmod 777 "$debs"
  rm -rf "$dest"
  mkdir -p "$dest"
  # A mirror may list packages that it does not serve (a point release not
  # yet there for every architecture): the preload checks then say so.
  if ! (cd "$debs" && apt-get download -qq "${packages[@]/%/:$arch}") 2>"$debs/log"; then
    cat "$debs/log" >&2
    echo "the mirror did not serve $arch builds of dash and python's packages" \
      "($(grep -o '[^/ ]*_[^/ ]*\.deb' "$debs/log" | head -3 | tr '\n' ' ')...)" >"$dest/skip"
    cat "$dest/skip"
    rm -rf "$debs"
    continue
  fi
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$dest"
  done
  rm -rf "$debs"
  echo "$wanted" >"$dest/unpacked"
  echo "unpacked $arch programs into $dest: ${packages[*]}"
done
