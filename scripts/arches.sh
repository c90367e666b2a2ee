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

# amd64 builds natively; the others are cross builds with Debian's cross
# compilers (i386 programs run natively, the rest under qemu-user). riscv64
# only where the release publishes it: a package's dependencies are read off
# the C library package of its architecture.
package_arches=(amd64 i386 arm64 armhf)
published riscv64 && package_arches+=(riscv64)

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
# the release publishes one; elsewhere (riscv64 on Debian 12) on the cross
# compiler's copy. (Never both for one architecture: a loader from one and a
# C library from the other do not work together.)
emulator() {
  case $1 in
    amd64 | i386) return 0 ;;
  esac
  local cpu triplet run
  cpu=$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null)
  triplet=$(multiarch "$1")
  run=$(qemu "$cpu") || { echo "no qemu-user for $cpu: scripts/deps.sh installs it" >&2; return 1; }
  echo "$run"
  if [ ! -e "/usr/lib/$triplet/libc.so.6" ] && [ -d "/usr/$(gnu_type "$1")/lib" ]; then
    printf '%s\n' -L "/usr/$(gnu_type "$1")"
  fi
}
