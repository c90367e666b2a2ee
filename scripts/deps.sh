#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, if any are
# missing. Usage: scripts/deps.sh [test|demo|bench|packages]
set -euo pipefail

want=(cmake g++ make binutils pkgconf)
# Debian's cross compilers, one per other architecture, and qemu-user to run
# what they build. (Debian's gcc-multilib conflicts with every cross compiler,
# so 32-bit x86 uses the i686 cross compiler too.)
cross=(g++-i686-linux-gnu g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-riscv64-linux-gnu
  qemu-user-static)
# Programs of other architectures run on those architectures' own C library
# and C++ runtime (i386 natively, arm64 and armhf under qemu-user), which a
# package's dependencies are read off too. Debian 12 has none for riscv64.
runtimes=(libc6:i386 libstdc++6:i386 libc6:arm64 libstdc++6:arm64 libc6:armhf libstdc++6:armhf)
# musl for each architecture but riscv64, which Debian 12 does not build it
# for: its headers, libc.a, start files, loader and musl-gcc.specs, and the
# driver that wraps the cross compiler above.
musl=(musl-dev musl-dev:i386 musl-dev:arm64 musl-dev:armhf)
case "${1:-test}" in
  demo) ;;
  test) want+=("${cross[@]}" "${runtimes[@]}" "${musl[@]}" googletest clang-format clang-tidy git
    libbenchmark-dev libbenchmark-dev:i386 mandoc spin debhelper dpkg-dev fakeroot lintian) ;;
  packages) want+=("${cross[@]}" "${runtimes[@]}" debhelper dpkg-dev fakeroot lintian) ;;
  bench) want+=(g++-i686-linux-gnu libc6:i386 libstdc++6:i386 libbenchmark-dev libbenchmark-dev:i386
    gnuplot-nox python3 strace valgrind) ;;
  *) echo "usage: $0 [test|demo|bench|packages]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | sort -u || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
done
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
