# SPDX-License-Identifier: MIT
# Sourced by the package and target-program scripts: the Debian architectures
# that packages are built for, their names, and how programs of each run on
# this x86_64 machine.
# shellcheck shell=bash

# amd64 builds natively; the others are cross builds with Debian's cross
# compilers (i386 programs run natively, the rest under qemu-user). Not
# riscv64: a package's dependencies are read off the C library package of its
# architecture, and Debian 12 has none for riscv64.
package_arches=(amd64 i386 arm64 armhf)

# gnu_type ARCH: the GNU triplet that names the architecture's compilers.
gnu_type() {
  dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null
}

# multiarch ARCH: the architecture's library directory name.
multiarch() {
  dpkg-architecture -a"$1" -qDEB_HOST_MULTIARCH 2>/dev/null
}

# emulator ARCH: prints the command that runs the architecture's programs
# here, one word a line; nothing where they run natively. The programs run on
# the architecture's own C library, installed beside ours (multiarch), except
# on riscv64, which Debian 12 does not publish: there they run on the cross
# compiler's copy. (Never both for one architecture: a loader from one and a
# C library from the other do not work together.)
emulator() {
  case $1 in
    amd64 | i386) ;;
    riscv64) printf '%s\n' /usr/bin/qemu-riscv64-static -L /usr/riscv64-linux-gnu ;;
    *) echo "/usr/bin/qemu-$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU 2>/dev/null)-static" ;;
  esac
}
