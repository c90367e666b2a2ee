#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ptfork-trace against traced.c: the slow case's three handlers with their
# phases, symbols and object, the slow one taking at least its 300 ms sleep,
# the fork and the histograms; the stuck case's child handler named as stuck.
# Usage: trace.sh TOOL LIBRARY PROGRAM CASE
# Exit 0: passed; 77: skipped, saying why; anything else: failed.
set -euo pipefail
tool=$1 library=$2 program=$3 case=$4
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; echo "--- output"; cat "$out"; exit 1; }
[ "${PROBES_BUILT:-}" = ON ] || skip "built without probes"
[ -z "${PTFORK_EMULATOR:-}" ] || skip "the program runs under ${PTFORK_EMULATOR%% *}: uprobes see the emulator, not its guest"
[ "$(id -u)" -eq 0 ] || skip "not root: attaching probes needs root"
command -v bpftrace >/dev/null || skip "no bpftrace: apt-get install bpftrace"
if [ ! -e /sys/kernel/tracing/uprobe_events ] && [ ! -e /sys/kernel/debug/tracing/uprobe_events ]; then
  mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null ||
    skip "no tracefs, and it cannot be mounted here"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
args=(-l "$library")
[ "$case" = stuck ] && args+=(-s 1)
timeout -k 5 120 "$tool" "${args[@]}" -- "$program" "$case" >"$out" 2>&1 || fail "ptfork-trace failed"
object=$(readlink -f "$program")
line() { grep -E "^  [0-9]+ $1 +$2 \\($object\\) [0-9]+ us\$" "$out" || fail "no $1 handler $2"; }
forked=$(sed -n 's/^fork: \([0-9]*\) made \([0-9]*\) in [0-9]* us$/\1 \2/p' "$out")
[ -n "$forked" ] || fail "no fork line"
read -r parent child <<<"$forked"
case $case in
  slow)
    line prepare quick_prepare | grep -q "^  $parent " || fail "quick_prepare not in the calling process"
    line child quick_child | grep -q "^  $child " || fail "quick_child not in the new process"
    took=$(line parent slow_parent | awk '{ print $(NF - 1) }')
    [ "$took" -ge 300000 ] || fail "slow_parent took $took us, less than its own sleep"
    grep -q '^latency per handler (us):$' "$out" || fail "no histograms"
    grep -q "^slow_parent ($object):\$" "$out" || fail "no histogram for slow_parent"
    ;;
  stuck)
    grep -Eq "^STUCK: process $child thread $child in child handler stuck_child \\($object\\) for [0-9]+ s\$" "$out" ||
      fail "stuck_child not reported stuck in $child"
    ;;
esac
echo "PASS: $case"
cat "$out"
