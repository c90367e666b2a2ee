#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The probes' arguments, as gdb reads them at each probe of a real fork of
# probed.c (see there for the cases): once following the calling process,
# once following the new one.
# Usage: gdb.sh WORKDIR PROGRAM CASE [PRELOAD]   (PROBED_PLUGIN for forget)
# Exit 0: passed; 77: skipped, saying why; anything else: failed.
set -euo pipefail
work=$1 program=$2 case=$3 preload=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; for f in "$work/$case".*; do echo "--- $f"; cat "$f"; done; exit 1; }
if [ "${PROBES_BUILT:-}" != ON ]; then
  skip "built without probes (PTFORK_PROBES=OFF, or no <sys/sdt.h>: install systemtap-sdt-dev)"
fi
if [ -n "${PTFORK_EMULATOR:-}" ]; then
  skip "the program runs under ${PTFORK_EMULATOR%% *}, whose gdb stub cannot follow a fork"
fi
command -v gdb >/dev/null || skip "no gdb: apt-get install gdb"
gdb -nx -batch -ex 'python import gdb' >/dev/null 2>&1 || skip "this gdb has no Python"
mkdir -p "$work"
rm -f "$work/$case".*

# run FOLLOW: the program under gdb, following the calling process (parent)
# or the new one (child). Its events go to $work/$case.FOLLOW.
run() {
  local env=()
  [ -z "$preload" ] || env=(-ex "set environment LD_PRELOAD=$preload")
  : >"$work/$case.$1"
  PROBES_LOG=$work/$case.$1 timeout -k 5 120 gdb -nx -batch -ex 'set pagination off' \
    -ex 'set startup-with-shell off' -ex "set follow-fork-mode $1" -ex 'set detach-on-fork on' \
    -ex 'handle SIGSEGV SIGBUS nostop noprint pass' -ex 'handle SIGALRM stop print' "${env[@]}" \
    -x "$here/record.py" -ex run --args "$program" "$case" >"$work/$case.$1.out" 2>&1 ||
    fail "gdb ($1) failed or timed out"
  grep -q 'exited normally\]' "$work/$case.$1.out" || fail "the program ($1) did not exit 0"
}
run parent
run child
me=$(basename "$program")

# fact NAME: what the program printed.
fact() { sed -n "s/^fact $1 //p" "$work/$case.parent.out" | head -1; }
# events FOLLOW WHICH: the events of the first process (first) or of every
# other (rest) in that run, without the process ID.
events() {
  awk -v which="$2" 'NR == 1 { first = $1 }
    (which == "first") == ($1 == first) { $1 = ""; sub(/^ /, ""); print }' "$work/$case.$1"
}
# At the exit the shared library forgets the handlers of each object that
# the exit finalizes: expect leaves those out.
expect() { # FOLLOW WHICH EXPECTED
  local got
  got=$(events "$1" "$2" | grep -v '^forget ' || true)
  [ "$got" = "$3" ] || fail "$1 run, $2 process: got
$got
expected
$3"
}

case $case in
  fork)
    expect parent first "register on_prepare on_parent on_child in:$me
fork_entry 0
handler_entry 0 on_prepare
handler_return 0 on_prepare
handler_entry 1 on_parent
handler_return 1 on_parent
fork_return $(fact forked) 0"
    expect child rest "handler_entry 2 on_child
handler_return 2 on_child
fork_return 0 0"
    ;;
  lock)
    holder=$(fact holder) block=$(fact block) forked=$(fact forked)
    [ -n "$holder" ] && [ -n "$block" ] && [ -n "$forked" ] || fail "the program printed no facts"
    # The recovery finishes the parked registration before the child
    # handlers run, whose walk then reaches its child handler too.
    expect child rest "recover $holder block=$block
handler_entry 2 on_child
handler_return 2 on_child
handler_entry 2 parked_child
handler_return 2 parked_child
fork_return 0 0
register on_prepare on_parent on_child in:$me"
    # Up to its fork, as in the fork case; then the waiting registration:
    # it finds the parked thread holding the lock, sleeps, and gets the lock
    # once the thread lets it go, whose own registration ends meanwhile.
    expected_fork="register on_prepare on_parent on_child in:$me
fork_entry 0
handler_entry 0 on_prepare
handler_return 0 on_prepare
handler_entry 1 on_parent
handler_return 1 on_parent
fork_return $forked 0"
    got=$(events parent first | grep -v '^forget ')
    [ "$(head -7 <<<"$got")" = "$expected_fork" ] || fail "parent run: got
$got
expected first
$expected_fork"
    rest=$(tail -n +8 <<<"$got")
    want=$(printf '%s\n' "lock_acquired 1" "lock_wait $holder" \
      "register on_prepare on_parent on_child in:$me" \
      "register parked_prepare parked_parent parked_child in:$me" | sort)
    [ "$(sort <<<"$rest")" = "$want" ] || fail "parent run, after the fork: got
$rest
expected (in any order)
$want"
    grep -E '^lock_' <<<"$rest" | tr '\n' ' ' | grep -qx "lock_wait $holder lock_acquired 1 " ||
      fail "lock_wait and lock_acquired out of order"
    grep -n '' <<<"$rest" | grep -q '^[0-9]*:lock_acquired' &&
      [ "$(grep -n "on_child in:$me\$" <<<"$rest" | cut -d: -f1)" -gt "$(grep -n '^lock_acquired' <<<"$rest" | cut -d: -f1)" ] ||
      fail "the waiting registration ended before it had the lock"
    ;;
  forget)
    # The plugin's three handlers, each in the range of the plugin's
    # mapping, before the fork; at the exit, objects finalized later forget
    # again what was forgotten already.
    lines=$(events parent first | sed '/^fork_entry/q' | grep '^forget ' || true)
    [ "$(echo "$lines" | awk '{ print $2 }' | sort | tr '\n' ' ')" = "child parent prepare " ] ||
      fail "forget should name the plugin's three handlers"
    while read -r _ name start end; do
      code=$(fact "plugin_$name")
      [ -n "$code" ] || fail "the program printed no plugin_$name"
      [ "$start" -le "$code" ] && [ "$code" -lt "$end" ] || fail "$name at $code is outside [$start, $end)"
    done <<<"$lines"
    # Forgotten, they are what runs in their place.
    events parent first | grep -q '^handler_entry 1 (anonymousnamespace)::pthread_forgotten()$' ||
      fail "the forgotten parent handler did not run as forgotten"
    ;;
  *) fail "no case $case" ;;
esac
echo "PASS: $case"
