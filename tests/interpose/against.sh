#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program built without this library with the C library alone, then
# with this library (HOW), in the same run: both must exit 0 and say the same.
# Usage: against.sh HOW LIBPTFORK_SO DIR PROGRAM ARGS...
#   HOW  preloaded (LD_PRELOAD), linked (DIR/interpose_PROGRAM_linked),
#        static (DIR/interpose_PROGRAM_static) or late (the program loads the
#        library itself, with dlopen, through PTFORK_LATE_LIBRARY)
# PTFORK_EMULATOR runs the programs, if set. A program that exits 3 says it
# is stuck; PTFORK_ALONE_MAY_HANG, if set, is why the C library alone may
# be, which makes that a skip (77) rather than a failure.
set -uo pipefail
how=$1 lib=$2 dir=$3 program=$4
shift 4
read -ra emulator <<<"${PTFORK_EMULATOR-}"
plain=("${emulator[@]}" "$dir/interpose_$program")
case $how in
  preloaded) with=(env "LD_PRELOAD=$lib" "${emulator[@]}" "$dir/interpose_$program") ;;
  linked | static) with=("${emulator[@]}" "$dir/interpose_${program}_$how") ;;
  late) with=(env "PTFORK_LATE_LIBRARY=$lib" "${emulator[@]}" "$dir/interpose_$program") ;;
  *) echo "usage: $0 preloaded|linked|static|late LIB DIR PROGRAM ARGS..." >&2; exit 2 ;;
esac
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

alone=$(timeout 60 "${plain[@]}" "$@" 2>"$errors")
rc=$?
if [ $rc -eq 3 ] && [ -n "${PTFORK_ALONE_MAY_HANG-}" ]; then
  echo "skipped: the C library alone is stuck here too: $PTFORK_ALONE_MAY_HANG"
  echo "$alone"
  exit 77
fi
if [ $rc -ne 0 ]; then
  echo "FAIL: $program $*, the C library alone: exit status $rc"$'\n'"$alone"$'\n'"$(cat "$errors")"
  exit 1
fi
got=$(timeout 60 "${with[@]}" "$@" 2>"$errors")
rc=$?
if [ $rc -ne 0 ]; then
  echo "FAIL: $program $*, $how: exit status $rc"$'\n'"$got"$'\n'"$(cat "$errors")"
  exit 1
fi
if [ "$got" != "$alone" ]; then
  echo "FAIL: $program $*, $how differs from the C library alone:"
  diff <(echo "$alone") <(echo "$got") | sed 's/^</  alone:/; s/^>/  '"$how"':/'
  exit 1
fi
echo "$got"
echo "$program $*, $how: as with the C library alone"
