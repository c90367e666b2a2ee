# SPDX-License-Identifier: MIT
# Sourced by the dependency, package and target-program scripts: the Debian
# architectures that packages are built for, their names, and how programs of
# each run on this x86_64 machine. Nothing here names a Debian release: what
# a release has is read off the archive apt fetched and the files installed.
# shellcheck shell=bash

# release: the Debian release this machine runs, as its os-release says.
release() {
  (. /etc/os-release && echo "${PRETTY_NAME:-${ID:-unknown}}")
}

# published ARCH: whether the Debian archive that apt reads publishes the
# architecture (bookworm does not publish riscv64; trixie does). Read off the
# Release files apt fetched, which need no foreign architecture added.
published() {
  local lists=/var/lib/apt/lists
  compgen -G "$lists/*Release" >/dev/null || return 1
  grep -h '^Architectures:' "$lists"/*Release 2>/dev/null | tr ' ' '\n' | grep -qx "$1"
}

# The architectures whose C library a release may not give this machine:
# one it does not publish (riscv64 on Debian 12), or one whose C library it
# has only at another version than this machine's (Debian 12's security
# archive builds no armel or s390x, so their libc6 stays older than amd64's,
# and Multi-Arch: same packages install side by side at one version only).
optional_arches=(riscv64 armel ppc64el s390x)

native_arch=$(dpkg --print-architecture)

# What apt would install of each package asked for, read in one call each
# time: apt-cache takes seconds to start where its cache is off (containers).
declare -A apt_candidate=()
qualified() {
  case $1 in *:*) echo "$1" ;; *) echo "$1:$native_arch" ;; esac
}
# candidates PKG...: reads them into apt_candidate, "(none)" for no package.
candidates() {
  local name value
  for name in "$@"; do
    apt_candidate[$(qualified "$name")]="(none)"
  done
  while read -r name value; do
    apt_candidate[$name]=$value
  done < <(apt-cache policy "$@" 2>/dev/null | awk -v native="$native_arch" '
    /^[^ ]/ { name = $1; sub(/:$/, "", name); if (name !~ /:/) name = name ":" native }
    /^ *Candidate:/ { print name, $2 }')
}
# candidate_of PKG: what apt would install of it, or nothing. Read by
# candidates beforehand, or else now (in a subshell, which does not keep it).
candidate_of() {
  local q
  q=$(qualified "$1")
  [ -n "${apt_candidate[$q]+set}" ] || candidates "$1"
  [ "${apt_candidate[$q]}" = "(none)" ] || echo "${apt_candidate[$q]}"
}
# pkg_version PKG: the version of the package that is installed, or else the
# one apt would install; nothing for neither.
pkg_version() {
  local v
  v=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$1" 2>/dev/null | sed -n 's/^ii *//p')
  [ -n "$v" ] || v=$(candidate_of "$1")
  echo "$v"
}
# What the scripts ask of each optional architecture, read at once.
optional_packages() {
  local arch
  for arch in "${optional_arches[@]}"; do
    echo "libc6:$arch" "musl-dev:$arch" "systemtap-sdt-dev:$arch"
  done
}
# shellcheck disable=SC2046
candidates $(optional_packages)

# installable ARCH: whether the architecture's own C library installs here,
# beside this machine's. Needs the architecture added to dpkg (scripts/deps.sh).
installable() {
  published "$1" || return 1
  local theirs
  theirs=$(pkg_version "libc6:$1")
  [ -n "$theirs" ] && [ "$theirs" = "$(pkg_version "libc6:$native_arch")" ]
}

# own_libc ARCH: whether the architecture's own C library is installed here,
# beside this machine's: installable, and scripts/deps.sh got it.
own_libc() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "libc6:$1" 2>/dev/null)" = "ii " ] &&
    [ "$(pkg_version "libc6:$1")" = "$(pkg_version "libc6:$native_arch")" ]
}

# not_installable ARCH: why the architecture's C library is not installed here.
not_installable() {
  if installable "$1"; then
    echo "libc6:$1 $(pkg_version "libc6:$1") is not installed (scripts/deps.sh could not fetch it)"
  elif ! published "$1"; then
    echo "$(release) publishes no $1"
  elif [ -z "$(pkg_version "libc6:$1")" ]; then
    echo "$(release) has no libc6 for $1 here (scripts/deps.sh adds the architecture)"
  else
    echo "$(release) has libc6 $(pkg_version "libc6:$1") for $1, not this machine's" \
      "$(pkg_version "libc6:$native_arch")"
  fi
}

# amd64 builds natively; the others are cross builds with Debian's cross
# compilers (i386 programs run natively, the rest under qemu-user). The
# optional ones only where their C library is installed here: a package's
# dependencies are read off the C library package of its architecture.
package_arches=(amd64 i386 arm64 armhf)
for arch in "${optional_arches[@]}"; do
  own_libc "$arch" && package_arches+=("$arch")
done
unset arch

# gnu_type ARCH: the GNU triplet that names the architecture's compilers.
gnu_type() {
  dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null
}

# multiarch ARCH: the architecture's library directory name.
multiarch() {
  dpkg-architecture -a"$1" -qDEB_HOST_MULTIARCH 2>/dev/null
}

# qemu CPU: qemu-user's program for the CPU, as installed. Debian 12 and 13
# ship static builds as qemu-CPU-static (package qemu-user-static); later
# releases build qemu-CPU itself statically (package qemu-user). Prints
# nothing if neither is there.
qemu() {
  local name
  for name in "qemu-$1-static" "qemu-$1"; do
    [ -x "/usr/bin/$name" ] && { echo "/usr/bin/$name"; return 0; }
  done
  return 1
}

# emulator ARCH: prints the command that runs the architecture's programs
# here, one word a line; nothing where they run natively. The programs run on
# the architecture's own C library, installed beside ours (multiarch), where
# it installs here; elsewhere (riscv64, armel and s390x on Debian 12) on the cross
# compiler's copy. (Never both for one architecture: a loader from one and a
# C library from the other do not work together.)
emulator() {
  case $1 in
    amd64 | i386) return 0 ;;
  esac
  local cpu triplet run
  # qemu names POWER's little-endian CPU as the kernel does.
  cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null | sed 's/^powerpc64le$/ppc64le/')
  triplet=$(multiarch "$1")
  run=$(qemu "$cpu") || { echo "no qemu-user for $cpu: scripts/deps.sh installs it" >&2; return 1; }
  echo "$run"
  if [ ! -e "/usr/lib/$triplet/libc.so.6" ] && [ -d "/usr/$(gnu_type "$1")/lib" ]; then
    printf '%s\n' -L "/usr/$(gnu_type "$1")"
  fi
}
