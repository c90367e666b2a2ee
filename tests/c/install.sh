#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, checks the files a user gets, and
# builds and runs a C program against the prefix, statically and linked.
# Usage: install.sh BUILD_DIR SCRATCH C_COMPILER SOURCE  (PTFORK_EMULATOR runs
# the target's programs)
set -euo pipefail
build=$1 scratch=$2 cc=$3 source=$4
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The library directory as the build names it (lib/<triplet> in a Debian
# package's build).
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
lib=${lib:-lib}
for file in "$lib/libptfork.a" "$lib/libptfork.so.1" "$lib/libptfork.so" include/ptfork.h; do
  [ -e "$scratch/prefix/$file" ] || { echo "FAIL: no $file in the installed prefix"; exit 1; }
done
read -r -a emulator <<<"${PTFORK_EMULATOR:-}"
prefix=$scratch/prefix
"$cc" -static -I"$prefix/include" "$source" "$prefix/$lib/libptfork.a" -o "$scratch/static"
"$cc" -I"$prefix/include" "$source" -L"$prefix/$lib" -lptfork -Wl,-rpath,"$prefix/$lib" \
  -o "$scratch/linked"
for program in static linked; do
  out=$("${emulator[@]}" "$scratch/$program") || { echo "FAIL: $program: $out"; exit 1; }
  [ "$out" = "P2 P1 A1 A2" ] || { echo "FAIL: $program printed '$out'"; exit 1; }
done
echo "installed: ok"
