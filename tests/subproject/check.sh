#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ptfork inside another project (add_subdirectory), as that project
# would: the libraries alone, none of ptfork's tests, benchmarks or examples,
# and warnings that stay warnings; then the parent's programs, linked with
# each library, run their handlers in order.
# Usage: check.sh SOURCE_DIR WORK_DIR CMAKE C_COMPILER CXX_COMPILER LIBRARY_ARCHITECTURE
# PTFORK_EMULATOR runs the programs, if set.
set -euo pipefail
source=$1 work=$2 cmake=$3 cc=$4 cxx=$5 arch=$6
read -ra emulator <<<"${PTFORK_EMULATOR-}"
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
"$cmake" -S "$source/tests/subproject" -B "$work" -G "Unix Makefiles" -DPTFORK_SOURCE="$source" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_LIBRARY_ARCHITECTURE="$arch" \
  >"$work.log" 2>&1 || { cat "$work.log" >&2; fail "configure"; }
for option in TESTS BENCHMARKS EXAMPLES; do
  grep -qx "PTFORK_BUILD_$option:BOOL=OFF" "$work/CMakeCache.txt" ||
    fail "PTFORK_BUILD_$option is not off in a parent project"
done
grep -qx "PTFORK_WERROR:BOOL=OFF" "$work/CMakeCache.txt" || fail "PTFORK_WERROR is not off by default"
targets=$("$cmake" --build "$work" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for target in ptfork ptfork_static consumer_shared consumer_static; do
  grep -qx "$target" <<<"$targets" || fail "no target $target"
done
# Two of ptfork's own programs, from its tests and benchmarks, and the demo.
for target in forks_linked bench_forkwait demo; do
  grep -qx "$target" <<<"$targets" && fail "the parent project has ptfork's $target"
done
"$cmake" --build "$work" >"$work.log" 2>&1 || { cat "$work.log" >&2; fail "build"; }
unit=$(grep '"command".*ptfork\.cpp' "$work/compile_commands.json") || fail "no command for ptfork.cpp"
grep -q -- '-Wall' <<<"$unit" || fail "the library is built without its warnings: $unit"
# (A builder's own -Werror=format-security, say, is the builder's.)
grep -qE -- '-Werror([ "]|$)' <<<"$unit" && fail "the library is built with warnings fatal: $unit"
"${emulator[@]}" "$work/consumer_shared" shared || fail "the shared consumer"
"${emulator[@]}" "$work/consumer_static" static || fail "the static consumer"
echo "subproject: the libraries alone, warnings not fatal; both consumers run"
