#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles a program that includes ptfork.h in every C and C++ language mode
# the compilers know (each spelling), with warnings fatal, as users' code of
# any age would.
# Usage: check.sh INCLUDE_DIR C_COMPILER CXX_COMPILER FLAGS
set -euo pipefail
include=$1 cc=$2 cxx=$3 flags=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

c_modes=(c90 c89 iso9899:1990 iso9899:199409 c99 c9x iso9899:1999 iso9899:199x
  c11 c1x iso9899:2011 c17 c18 iso9899:2017 iso9899:2018 c2x
  gnu90 gnu89 gnu99 gnu9x gnu11 gnu1x gnu17 gnu18 gnu2x)
cxx_modes=(c++98 c++03 c++11 c++0x c++14 c++1y c++17 c++1z c++20 c++2a c++23 c++2b
  gnu++98 gnu++03 gnu++11 gnu++0x gnu++14 gnu++1y gnu++17 gnu++1z gnu++20 gnu++2a
  gnu++23 gnu++2b)

cat >"$work/use.c" <<'SRC'
/* Both names of the registration and fork, called and taken as pointers. */
#include <ptfork.h>

static void handler(void) {}

int main(void) {
    int (*second)(void (*)(void), void (*)(void), void (*)(void)) = __pthread_atfork;
    pid_t (*duplicate)(void) = fork;
    if (second(handler, handler, handler) != 0 || pthread_atfork(0, handler, 0) != 0) {
        return 1;
    }
    return duplicate == 0;
}
SRC
cp "$work/use.c" "$work/use.cpp"

failed=0
unknown=()
try() {
  local compiler=$1 mode=$2 source=$3 lang=c
  [ "${source##*.}" = cpp ] && lang=c++
  # A mode newer than the compiler (clang 14 has c++2b, not c++23) is one
  # that no code built with it can be in.
  if ! "$compiler" -std="$mode" -fsyntax-only -x "$lang" /dev/null >/dev/null 2>&1; then
    unknown+=("$mode")
    return 0
  fi
  # shellcheck disable=SC2086
  if ! out=$("$compiler" $flags -std="$mode" -Wall -Wextra -Wpedantic -Werror -I"$include" \
      -c "$source" -o "$work/use.o" 2>&1); then
    echo "FAIL: -std=$mode" >&2
    echo "$out" >&2
    failed=1
  fi
}
for mode in "${c_modes[@]}"; do try "$cc" "$mode" "$work/use.c"; done
for mode in "${cxx_modes[@]}"; do try "$cxx" "$mode" "$work/use.cpp"; done
[ "$failed" -eq 0 ] || exit 1
# The modes the project itself is built in are never unknown.
for mode in c11 c++20; do
  if printf '%s\n' "${unknown[@]}" | grep -qx -- "$mode"; then
    echo "FAIL: the compiler does not know -std=$mode" >&2
    exit 1
  fi
done
echo "header: compiles in every mode of ${#c_modes[@]} C and ${#cxx_modes[@]} C++ modes" \
  "the compilers know${unknown[*]:+ (not known to them: ${unknown[*]})}"
