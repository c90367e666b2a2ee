#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, if any are
# missing. Usage: scripts/deps.sh [test|demo|bench|packages]
set -euo pipefail

want=(cmake g++ make binutils pkgconf)
case "${1:-test}" in
  demo) ;;
  test) want+=(g++-multilib googletest clang-format clang-tidy git libbenchmark-dev libbenchmark-dev:i386
    mandoc debhelper dpkg-dev fakeroot lintian) ;;
  packages) want+=(g++-multilib debhelper dpkg-dev fakeroot lintian) ;;
  bench) want+=(g++-multilib libbenchmark-dev libbenchmark-dev:i386 gnuplot-nox python3) ;;
  *) echo "usage: $0 [test|demo|bench|packages]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
