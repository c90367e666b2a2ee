#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Preloads the installed library and the probe into a program written
# elsewhere, runs a workload with and without them, and checks that the
# workload's output is unchanged and that the probe's handlers ran in the
# standard order in every process.
# Usage: check.sh BUILD_DIR WORK_DIR PROBE_LIB WORKLOAD PROGRAM [ENV=VALUE...]
#   WORKLOAD: sh (a pipeline and a background job) or python (os.fork)
# PTFORK_EMULATOR runs the program, if set; PTFORK_PRELOAD_SKIP, if set, says
# why there is no program to run (the test is then skipped).
set -euo pipefail
build=$1 work=$2 probe=$3 workload=$4 program=$5
shift 5
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ -n "${PTFORK_PRELOAD_SKIP-}" ]; then
  echo "SKIP: $PTFORK_PRELOAD_SKIP"
  exit 77
fi
[ -x "$program" ] || fail "no program at $program (for other architectures: scripts/target-programs.sh)"
read -ra emulator <<<"${PTFORK_EMULATOR-}"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(readlink -f "$work/prefix/lib/libptfork.so.1")

case $workload in
  sh)
    args=(-c 'printf "b\na\nc\n" | sort | tr a-z A-Z; (echo "background job") > "$1" & wait; cat "$1"' sh)
    expected_forks=4 ;;  # three pipeline stages and the background job
  python)
    args=(-c '
import os
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, b"from the child")
    os._exit(7)
os.close(w)
data = os.read(r, 100).decode()
_, status = os.waitpid(pid, 0)
print("parent read:", data, "child exit:", os.waitstatus_to_exitcode(status))
')
    expected_forks=1 ;;
  *) fail "unknown workload $workload" ;;
esac

env_vars=("$@")
rm -f "$work/scratch"
timeout 60 env "${env_vars[@]}" "${emulator[@]}" "$program" "${args[@]}" "$work/scratch" > "$work/plain.out" \
  || fail "the workload fails without the library"
rm -f "$work/scratch"
timeout 60 env "${env_vars[@]}" LD_PRELOAD="$lib $probe" PTFORK_PROBE_LOG="$work/probe.log" \
  "${emulator[@]}" "$program" "${args[@]}" "$work/scratch" > "$work/preloaded.out" \
  || fail "the workload fails with the library preloaded"
cmp -s "$work/plain.out" "$work/preloaded.out" \
  || fail "output changed: $(cat "$work/plain.out") / $(cat "$work/preloaded.out")"
[ -s "$work/probe.log" ] || fail "the probe recorded nothing"

# Per process, the events must read: optionally C1 C2 (made by a fork), then
# any mix of I-ours (an image loaded, e.g. after exec) and P2 P1 A1 A2 (a fork).
awk -v expected_forks="$expected_forks" '
  { seq[$1] = seq[$1] " " $2; if (!($1 in first)) { first[$1] = NR; order[++n] = $1 } }
  END {
    forks = 0; children = 0; bad = 0
    for (i = 1; i <= n; i++) {
      pid = order[i]; s = seq[pid]
      if (sub(/^ C1 C2/, "", s)) children++
      while (s != "") {
        if (sub(/^ I-ours/, "", s)) continue
        if (sub(/^ P2 P1 A1 A2/, "", s)) { forks++; continue }
        print "process " pid " saw:" seq[pid] > "/dev/stderr"; bad = 1; break
      }
    }
    if (forks < expected_forks || children != forks) {
      print forks " forks and " children " new processes seen; expected at least " expected_forks " forks, one new process each" > "/dev/stderr"
      bad = 1
    }
    if (!bad) print "probe: " n " processes, " forks " forks, " children " new processes, all in order"
    exit bad
  }' "$work/probe.log" || fail "handlers out of order (log: $work/probe.log)"
echo "preload $workload: output unchanged"
