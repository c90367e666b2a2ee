#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, if any are
# missing. Usage: scripts/deps.sh [test|demo|bench|packages]
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# What the release publishes is read off the archive's Release files, which a
# fresh system has not fetched yet.
compgen -G "/var/lib/apt/lists/*Release" >/dev/null || "${sudo[@]}" apt-get update -qq
source scripts/arches.sh

# The test and package builds need every architecture's package lists: what
# the release builds for the optional ones is read off them.
case "${1:-test}" in
  test | packages)
    added=no
    for arch in i386 arm64 armhf "${optional_arches[@]}"; do
      published "$arch" || continue
      dpkg --print-foreign-architectures | grep -qx "$arch" && continue
      "${sudo[@]}" dpkg --add-architecture "$arch"
      added=yes
    done
    [ $added = no ] || "${sudo[@]}" apt-get update -qq ;;
esac
# shellcheck disable=SC2046
candidates $(optional_packages) qemu-user-static clang-format-14 clang-tidy-14

# candidate PKG: whether the release has a real package of that name.
candidate() {
  [ -n "$(candidate_of "$1")" ]
}
installed() {
  [ "$(dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | sort -u)" = "install ok installed" ]
}

want=(cmake g++ make binutils pkgconf)
# Debian's cross compilers, one per other architecture. (Debian's
# gcc-multilib conflicts with every cross compiler, so 32-bit x86 uses the
# i686 cross compiler too.)
cross=(g++-i686-linux-gnu g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-riscv64-linux-gnu
  g++-arm-linux-gnueabi g++-powerpc64le-linux-gnu g++-s390x-linux-gnu)
# Programs of other architectures run on those architectures' own C library
# and C++ runtime (i386 natively, the others under qemu-user), which a
# package's dependencies are read off too: the optional architectures' where
# their C library installs here (scripts/arches.sh), installed last; elsewhere
# the programs run on the cross compiler's copy, and no packages are built
# for them.
runtime_arches=(i386 arm64 armhf)
optional_runtime_arches=()
for arch in "${optional_arches[@]}"; do
  if installable "$arch"; then
    optional_runtime_arches+=("$arch")
  elif [ "${1:-test}" != demo ] && [ "${1:-test}" != bench ]; then
    echo "$(not_installable "$arch"): $arch programs run on the cross compiler's C library," \
      "and no $arch packages are built"
  fi
done
runtimes=()
for arch in "${runtime_arches[@]}"; do
  runtimes+=("libc6:$arch" "libstdc++6:$arch")
done
# musl for each of those architectures: its headers, libc.a, start files,
# loader and musl-gcc.specs, and the driver that wraps the cross compiler
# above. The optional architectures' where the release builds it (musl needs
# no libc6 of its architecture).
musl=(musl-dev musl-dev:i386 musl-dev:arm64 musl-dev:armhf)
if [ "${1:-test}" = test ]; then
  for arch in "${optional_arches[@]}"; do
    if published "$arch" && candidate "musl-dev:$arch"; then
      musl+=("musl-dev:$arch")
    elif published "$arch"; then
      echo "$(release) builds no musl for $arch: the musl-$arch preset is skipped"
    fi
  done
fi
# The static probes' header for each architecture built (the optional ones'
# where the release publishes them), and what reads them in the tests: gdb,
# and bpftrace for ptfork-trace.
sdt=(systemtap-sdt-dev systemtap-sdt-dev:i386 systemtap-sdt-dev:arm64 systemtap-sdt-dev:armhf)
for arch in "${optional_arches[@]}"; do
  published "$arch" && candidate "systemtap-sdt-dev:$arch" && sdt+=("systemtap-sdt-dev:$arch")
done
probes=("${sdt[@]}" gdb bpftrace)
# dpkg-buildpackage checks for build-essential itself, which a minimal system
# (a fresh chroot) lacks even where the compilers are there.
packaging=(build-essential debhelper dpkg-dev fakeroot lintian)
case "${1:-test}" in
  demo) ;;
  test) want+=("${cross[@]}" "${runtimes[@]}" "${musl[@]}" googletest libgtest-dev clang git python3
    libbenchmark-dev libbenchmark-dev:i386 mandoc spin "${packaging[@]}" "${probes[@]}") ;;
  packages) want+=("${cross[@]}" "${runtimes[@]}" "${packaging[@]}" "${sdt[@]}" libgtest-dev python3) ;;
  bench) want+=(g++-i686-linux-gnu libc6:i386 libstdc++6:i386 musl-dev musl-dev:i386
    libbenchmark-dev libbenchmark-dev:i386 gnuplot-nox python3 strace valgrind) ;;
  *) echo "usage: $0 [test|demo|bench|packages]" >&2; exit 2 ;;
esac
emulated=no
case "${1:-test}" in test | packages) emulated=yes ;; esac

# qemu-user is looked for by its programs, not its package: on later releases
# qemu-user-static is only a name that qemu-user provides, which is never
# "installed" itself.
qemu_cpus=(aarch64 arm riscv64 ppc64le s390x)
qemu_missing() {
  local cpu
  for cpu in "${qemu_cpus[@]}"; do
    qemu "$cpu" >/dev/null || return 0
  done
  return 1
}

# The linters are pinned to LLVM 14 (scripts/lint.sh), where the release has
# it; elsewhere lint says what it skipped.
if [ "${1:-test}" = test ]; then
  for pkg in clang-format-14 clang-tidy-14; do
    candidate "$pkg" && want+=("$pkg")
  done
fi

missing=()
for pkg in "${want[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[ $emulated = yes ] && qemu_missing && missing+=(qemu-user?)

# optional_runtimes: the optional architectures' C libraries, each on its
# own, after the rest: where the mirror fails to serve one (a point release
# not yet there for every architecture, say), the run goes on without it and
# says so.
optional_runtimes() {
  [ $emulated = yes ] || return 0
  local arch
  for arch in "${optional_runtime_arches[@]}"; do
    installed "libc6:$arch" && installed "libstdc++6:$arch" && continue
    echo "installing: libc6:$arch libstdc++6:$arch"
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "libc6:$arch" "libstdc++6:$arch" ||
      echo "could not install libc6:$arch: $arch programs run on the cross compiler's C library," \
        "and no $arch packages are built"
  done
}
if [ ${#missing[@]} -eq 0 ]; then
  optional_runtimes
  exit 0
fi

echo "installing: ${missing[*]}"
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)?*$/\1/p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
done
"${sudo[@]}" apt-get update -qq
# The names found only now that the lists are in (marked with "?" above).
names=()
for pkg in "${missing[@]}"; do
  case $pkg in
    qemu-user\?)
      # Debian 12 and 13: the static builds are their own package.
      if candidate qemu-user-static; then names+=(qemu-user-static); else names+=(qemu-user); fi ;;
    *) names+=("$pkg") ;;
  esac
done
[ ${#names[@]} -eq 0 ] || "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${names[@]}"
optional_runtimes
