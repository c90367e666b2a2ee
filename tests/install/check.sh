#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and checks it as a user would:
# the files, the exports, the dependencies, and C programs linked through
# pkg-config and through find_package.
# Usage: check.sh BUILD_DIR WORK_DIR C_COMPILER C_FLAGS CMAKE CXX_COMPILER LIBC_BASE LIBC_ATFORK
#        LIBC_FINALIZE [OPTIMISATION FORTIFY]
# LIBC_BASE, LIBC_ATFORK and LIBC_FINALIZE are the C library's version names
# for fork, for __register_atfork and for __cxa_finalize on this architecture.
# OPTIMISATION (such as -O2) and FORTIFY (the _FORTIFY_SOURCE level) are what
# the build gives the unit, each empty for none. PTFORK_EMULATOR runs the
# programs, if set.
set -euo pipefail
build=$1 work=$2 cc=$3 cflags=$4 cmake=$5 cxx=$6 libc_base=$7 libc_atfork=$8 libc_finalize=$9
optimisation=${10--O2} fortify=${11-2}
read -ra emulator <<<"${PTFORK_EMULATOR-}"
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
# The library directory as the build names it (lib/<triplet> in a Debian
# package's build).
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
lib=${lib:-lib}

for f in "$lib/libptfork.a" "$lib/libptfork.so" include/ptfork.h "$lib/pkgconfig/ptfork.pc" \
         "$lib/cmake/ptfork/ptforkConfig.cmake"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
so=$(readlink -f "$prefix/$lib/libptfork.so")
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libptfork.so.1" ] || fail "SONAME is '$soname'"
[ -e "$prefix/$lib/$soname" ] || fail "no $soname link"

# Our names under our own version node, and under the C library's for a
# preload to match; the version nodes themselves show as absolute symbols.
exports=$(nm -D --defined-only --with-symbol-versions "$so" | awk '$2 != "A" {print $3}' |
  LC_ALL=C sort | tr '\n' ' ')
want="__cxa_finalize@@$libc_finalize __pthread_atfork@@PTFORK_1 __register_atfork@@$libc_atfork fork@@PTFORK_1 fork@$libc_base "
want+="ptfork_debug_registry@@PTFORK_1.1 pthread_atfork@@PTFORK_1 pthread_atfork@$libc_base "
[ "$exports" = "$want" ] || fail "exports are: $exports"
# The C library, and on some architectures the dynamic loader, which defines
# the stack protector's canary there.
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' |
  tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "needs: $needed"
if nm -u "$prefix/$lib/libptfork.a" | grep -E '_Z|__cxa|__gxx' ; then
  fail "the static library refers to the C++ runtime"
fi

# Built the way a distribution builds a system library.
elf_type=$(readelf -h "$so" | awk '/Type:/ {print $2}')
[ "$elf_type" = DYN ] || fail "not a shared object: $elf_type"
# Each read whole: grep -q leaving a pipe early fails the pipeline at random.
dynamic=$(readelf -d "$so")
grep -q TEXTREL <<<"$dynamic" && fail "text relocations: not position-independent"
grep -q GNU_RELRO <<<"$(readelf -lW "$so")" || fail "no RELRO segment"
grep -E '\((FLAGS|FLAGS_1)\)' <<<"$dynamic" | grep -q NOW || fail "no immediate binding (BIND_NOW)"
producer=$(readelf --debug-dump=info "$so" 2>/dev/null | grep -m1 'DW_AT_producer.*C++' || true)
if [ -n "$producer" ]; then
  for flag in -fstack-protector-strong -fPIC $optimisation; do
    grep -q -- " $flag\( \|$\)" <<<"$producer" || fail "the unit was not built with $flag: $producer"
  done
fi
if [ -f "$build/compile_commands.json" ] && [ -n "$fortify" ]; then
  grep '"command".*ptfork\.cpp' "$build/compile_commands.json" |
    grep -q -- "-D_FORTIFY_SOURCE=$fortify" || fail "the unit was not built with -D_FORTIFY_SOURCE=$fortify"
fi

export PKG_CONFIG_PATH=$prefix/$lib/pkgconfig
# shellcheck disable=SC2086
"$cc" $cflags "$here/consumer.c" -o "$work/pc_shared" $(pkg-config --cflags --libs ptfork) \
  || fail "pkg-config shared link"
LD_LIBRARY_PATH=$prefix/$lib "${emulator[@]}" "$work/pc_shared" shared || fail "pkg-config shared run"
# shellcheck disable=SC2086
"$cc" $cflags "$here/consumer.c" -o "$work/pc_static" $(pkg-config --cflags ptfork) \
  "$prefix/$lib/libptfork.a" || fail "static link with a plain C compiler"
"${emulator[@]}" "$work/pc_static" static || fail "static run"
# A fully static program: the archive beside the C library's own, with no
# duplicate definitions and no warning from the linker.
# shellcheck disable=SC2086
"$cc" $cflags -static "$here/consumer.c" -o "$work/full_static" $(pkg-config --cflags ptfork) \
  "$prefix/$lib/libptfork.a" 2>"$work/full_static.log" || fail "fully static link: $(cat "$work/full_static.log")"
[ -s "$work/full_static.log" ] && fail "the fully static link warned: $(cat "$work/full_static.log")"
"${emulator[@]}" "$work/full_static" fully-static || fail "fully static run"

"$cmake" -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cflags" >/dev/null || fail "find_package configure"
"$cmake" --build "$work/cmake" >/dev/null || fail "find_package build"
for program in consumer_shared consumer_static; do
  driver=$(awk '{print $1; exit}' "$work/cmake/CMakeFiles/$program.dir/link.txt")
  [ "$driver" = "$cc" ] || fail "$program is linked by $driver, not the C compiler $cc"
done
"${emulator[@]}" "$work/cmake/consumer_shared" shared || fail "find_package shared run"
"${emulator[@]}" "$work/cmake/consumer_static" static || fail "find_package static run"
echo "installed library: all checks passed"
