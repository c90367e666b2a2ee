#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# gdb's `info atfork` (tools/ptfork-gdb.py) on inspected.c, with the library
# installed into a scratch prefix and stripped, as the packages carry it. gdb
# loads the command by itself from the prefix's auto-load directory for the
# shared library, and from the prefix's share/ptfork for a static program.
#   live  the live process stopped inside a prepare handler of its fork and
#         after the fork, and core files made of it at both points; then,
#         with probed.c (PROBED), a registration in progress that another
#         thread holds the lock for (pending), and, where the library
#         forgets, the handlers of an unloaded plugin (forgotten;
#         PROBED_PLUGIN names it);
#   hung  a new process that hangs in a child handler, attached to by its
#         process ID.
# Under qemu-user (PTFORK_EMULATOR) the program runs under qemu's gdb stub,
# read with gdb-multiarch.
# Usage: inspect.sh WORKDIR PROGRAM static|linked|preloaded BUILD_DIR CMAKE OBJCOPY PROBED live|hung
# OBJCOPY is the target's, which strips as strip does (the musl presets name
# no strip of the target).
# Exit 0: passed; 77: skipped, saying why; anything else: failed.
set -euo pipefail
work=$1 program=$2 mode=$3 build=$4 cmake=$5 objcopy=$6 probed=$7 subject=$8
read -ra emulator <<<"${PTFORK_EMULATOR:-}"
skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
debugger=gdb
if [ ${#emulator[@]} -gt 0 ]; then
  [ "$subject" = live ] ||
    skip "the program runs under ${emulator[0]}, whose gdb stub can neither attach to a running process nor follow a fork"
  debugger=gdb-multiarch
  command -v gdb-multiarch >/dev/null ||
    skip "no gdb-multiarch to read the program under ${emulator[0]}: apt-get install gdb-multiarch"
fi
command -v $debugger >/dev/null || skip "no gdb: apt-get install gdb"
$debugger -nx -batch -ex 'python import gdb' >/dev/null 2>&1 || skip "this gdb has no Python"
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"

# gdb as a user runs it with the installed library: never the build tree's
# command, and no init file.
gdb_args=(-nx -batch -iex 'set pagination off' -iex 'set width 0' -iex 'set startup-with-shell off')
# Where qemu finds the target's C library, gdb does too.
sysroot=""
for ((i = 1; i + 1 < ${#emulator[@]}; i++)); do
  [ "${emulator[i]}" != -L ] || sysroot=${emulator[i + 1]}
done
[ -z "$sysroot" ] || gdb_args+=(-iex "set sysroot $sysroot")
env=() launch=()
if [ "$mode" = static ]; then
  gdb_args+=(-iex "source $prefix/share/ptfork/ptfork-gdb.py")
else
  lib=$(readlink -f "$prefix"/lib*/libptfork.so.1 2>/dev/null || true)
  [ -f "$lib" ] || lib=$(readlink -f "$(find "$prefix" -name libptfork.so.1 -print -quit)")
  [ -f "$lib" ] || fail "no libptfork.so.1 installed under $prefix"
  "$objcopy" --strip-all "$lib" || fail "$objcopy --strip-all $lib"
  sections=$(readelf -S "$lib") || fail "readelf -S $lib"
  if grep -qE '\.(debug_|symtab)' <<<"$sections"; then
    fail "$lib keeps debug information or a symbol table after strip"
  fi
  script="$prefix/share/gdb/auto-load$lib-gdb.py"
  [ -f "$script" ] || fail "not installed where gdb auto-loads it: $script"
  gdb_args+=(-iex "add-auto-load-scripts-directory $prefix/share/gdb/auto-load"
    -iex "add-auto-load-safe-path $prefix/share/gdb/auto-load")
  # qemu finds the library by its own path where the sysroot has none; gdb,
  # by its name in the search path.
  [ -z "$sysroot" ] || gdb_args+=(-iex "set solib-search-path $(dirname "$lib")")
  if [ "$mode" = preloaded ]; then
    launch=(env "LD_PRELOAD=$lib")
  else
    launch=(env "LD_LIBRARY_PATH=$(dirname "$lib")")
  fi
  [ ${#emulator[@]} -gt 0 ] || env=(-iex "set environment ${launch[1]}")
fi
me=$(basename "$program")

# debug OUT EX... -- PROGRAM ARGS...: gdb's -ex arguments on the program,
# where "-ex go" starts it; output to OUT. Under the emulator the program
# starts under qemu's gdb stub, on a port that nothing else listens on.
stub=""
debug() {
  local out=$1 ex=() port tries
  shift
  while [ "$1" != -- ]; do ex+=("$1"); shift; done
  shift
  if [ ${#emulator[@]} -eq 0 ]; then
    ex=("${ex[@]/#go/run}")
    timeout -k 5 120 gdb "${gdb_args[@]}" "${env[@]}" "${ex[@]}" --args "$@" >"$out" 2>&1
    return
  fi
  for tries in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 40000)))
    "${launch[@]}" "${emulator[@]}" -g "$port" "$@" >"$out.program" 2>&1 &
    stub=$!
    sleep 0.5
    kill -0 "$stub" 2>/dev/null && break
    wait "$stub" || true
    stub=""
  done
  [ -n "$stub" ] || fail "qemu's gdb stub found no free port ($tries tries)"
  ex=("${ex[@]/#go/continue}")
  local status=0
  timeout -k 5 120 gdb-multiarch "${gdb_args[@]}" -ex "target remote :$port" "${ex[@]}" "$1" \
    >"$out" 2>&1 || status=$?
  kill -9 "$stub" 2>/dev/null || true
  wait "$stub" 2>/dev/null || true
  stub=""
  return $status
}
trap '[ -z "$stub" ] || kill -9 "$stub" 2>/dev/null || true' EXIT

# listing FILE: the command's handler lines, as "phase symbol object [states]".
listing() {
  awk '/^(prepare|parent|child) handlers/ { phase = $1; next }
    phase != "" && /^ +[0-9]+  0x/ {
      line = phase " " $3 " " $4
      n = split($0, parts, "[")
      if (n > 1) { sub(/\]$/, "", parts[2]); line = line " [" parts[2] "]" }
      print line
    }' "$1" | sed "s#[^ ]*/$me#$me#"
}
# expect FILE WHAT EXPECTED [LOCK]
expect() {
  grep -qx "registry lock: ${4:-free}" "$1" || fail "$2: the registry lock is not reported ${4:-free}"
  local got
  got=$(listing "$1")
  [ "$got" = "$3" ] || fail "$2: got
$got
expected
$3"
}
# listed [HANDLER LWP]...: inspected's listing, each handler named running in
# the thread given with it (or in none that its stack shows, for "-").
listed() {
  local line state handler
  for line in "prepare late_prepare" "prepare on_prepare" "parent on_parent" \
      "child on_child" "child late_child"; do
    state=""
    for handler in "$@"; do
      [ "${line#* }" != "${handler% *}" ] || state=" [running in LWP ${handler#* }]"
    done
    state=${state/ in LWP -/}
    echo "$line $me$state"
  done
}
# fact NAME OUT: what the program printed as "fact NAME VALUE", under gdb
# (in OUT) or under qemu's stub (in OUT.program).
fact() {
  cat "$2" "$2".program 2>/dev/null | sed -n "s/^fact $1 //p" | head -1 || true
}

if [ "$subject" = live ]; then
  # The live process, inside on_prepare and after the fork, with a core file
  # made at each point.
  debug "$work/live.out" -ex 'break on_prepare' -ex go -ex 'info sharedlibrary' \
    -ex 'echo ==atfork\n' -ex 'info atfork' -ex "generate-core-file $work/prepare.core" \
    -ex 'delete' -ex 'break done_forking' -ex continue -ex 'echo ==atfork\n' -ex 'info atfork' \
    -ex "generate-core-file $work/after.core" -ex 'delete' -ex continue -- "$program" fork ||
    fail "gdb on the live process failed or timed out"
  grep -q 'exited normally\]' "$work/live.out" || fail "the program did not exit 0"
  main=$(fact main "$work/live.out")
  [ -n "$main" ] || fail "the program printed no thread ID"
  if [ "$mode" != static ]; then
    grep -q " $(dirname "$lib")/libptfork.so" "$work/live.out" ||
      fail "the process did not load the stripped $lib"
  fi
  awk '/^==atfork/ { n++; next } n == 1' "$work/live.out" | sed '/^Saved corefile/,$d' >"$work/live-prepare.out"
  awk '/^==atfork/ { n++; next } n == 2' "$work/live.out" | sed '/^Saved corefile/,$d' >"$work/live-after.out"
  expect "$work/live-prepare.out" "live, in on_prepare" "$(listed "on_prepare $main")"
  expect "$work/live-after.out" "live, after the fork" "$(listed)"
  # Two threads forking at once, each in its own handler.
  debug "$work/two.out" -ex 'break both_inside' -ex go -ex 'echo ==atfork\n' -ex 'info atfork' \
    -ex "generate-core-file $work/two.core" -ex 'echo ==end\n' -ex kill -- "$program" two ||
    fail "gdb on two forking threads failed or timed out"
  awk '/^==atfork/ { n = 1; next } /^==end/ { n = 0 } n' "$work/two.out" | sed '/^Saved corefile/,$d' >"$work/two-live.out"
  two_main=$(fact main "$work/two.out") two_other=$(fact other "$work/two.out")
  if [ -z "$two_main" ] || [ -z "$two_other" ]; then fail "the program printed no thread IDs"; fi
  # The other thread waits in sem_wait, in late_prepare. musl's system call
  # wrappers carry unwinding information in some of its builds only (its
  # x86_64 shared library, not its archive nor its i386 builds): where gdb
  # finds no frame beyond them, only the handler entered last is named,
  # through the record.
  two() {
    if [ "${PTFORK_LIBC:-}" = musl ] && [ "$(listing "$1")" = "$(listed "on_prepare $two_main")" ]; then
      return
    fi
    expect "$1" "$2" "$(listed "late_prepare $two_other" "on_prepare $two_main")"
  }
  two "$work/two-live.out" "live, two threads forking"
  if [ ${#emulator[@]} -gt 0 ]; then
    # qemu's stub gives gdb no map of the process: gdb saves each file's
    # sections at their unrelocated addresses, and guesses at the stacks,
    # so a position-independent program's data, or a thread's stack, is not
    # in the core.
    echo "NOTE: core files made through qemu's gdb stub are not read"
  else
    for point in prepare after two; do
      [ -s "$work/$point.core" ] || fail "gdb made no core file at $point"
      timeout -k 5 120 $debugger "${gdb_args[@]}" -ex 'info atfork' "$program" "$work/$point.core" \
        >"$work/core-$point.out" 2>&1 || fail "gdb on the core file ($point) failed or timed out"
    done
    expect "$work/core-prepare.out" "core file, in on_prepare" "$(listed "on_prepare $main")"
    expect "$work/core-after.out" "core file, after the fork" "$(listed)"
    two "$work/core-two.out" "core file, two threads forking"
  fi

  # At probed's first fork: in the lock case, another thread parked inside
  # its registration, holding the lock; in the forget case, after the
  # plugin's handlers were forgotten as dlclose unloaded it.
  cases=lock
  [ "$mode" = static ] || [ -z "${PROBED_PLUGIN:-}" ] || cases="lock forget"
  pme=$(basename "$probed")
  for case in $cases; do
    out=$work/probed-$case.out
    debug "$out" -iex 'handle SIGSEGV SIGBUS nostop noprint pass' -ex 'break fork' -ex go \
      -ex 'echo ==atfork\n' -ex 'info atfork' -ex 'echo ==end\n' -ex kill -- "$probed" "$case" ||
      fail "gdb on probed $case failed or timed out"
    awk '/^==atfork/ { n = 1; next } /^==end/ { n = 0 } n' "$out" >"$work/probed-$case-atfork.out"
    if [ "$case" = lock ]; then
      holder=$(fact holder "$out")
      [ -n "$holder" ] || fail "probed printed no holder"
      me=$pme expect "$work/probed-$case-atfork.out" "probed, a registration in progress" \
        "prepare parked_prepare $pme [pending]
prepare on_prepare $pme
parent on_parent $pme
parent parked_parent $pme [pending]
child on_child $pme
child parked_child $pme [pending]" "held by thread $(printf '0x%x' "$holder")"
    else
      me=$pme expect "$work/probed-$case-atfork.out" "probed, a plugin's forgotten handlers" \
        "prepare (forgotten) - [forgotten]
parent (forgotten) - [forgotten]
child (forgotten) - [forgotten]"
    fi
  done
  rm -f "$work"/*.core
  echo "PASS: $mode, live"
  exit 0
fi

# A new process hung in its first child handler, attached to by its ID.
fifo=$work/hung.fifo
mkfifo "$fifo"
"${launch[@]}" "$program" hang >"$fifo" 2>"$work/hang-program.out" &
parent=$!
hung=""
exec 3<"$fifo"
while read -r -t 60 word value <&3; do
  if [ "$word" = hung ]; then hung=$value; break; fi
done
if [ -z "$hung" ]; then
  kill -9 "$parent" 2>/dev/null || true
  wait "$parent" || true
  fail "the program printed no hung process"
fi
# It is in the handler once it sleeps in pause().
for _ in $(seq 600); do
  state=$(sed 's/^.*) //' "/proc/$hung/stat" 2>/dev/null | cut -d' ' -f1 || true)
  [ "$state" = S ] && break
  sleep 0.1
done
status=0
timeout -k 5 120 gdb "${gdb_args[@]}" -p "$hung" -ex 'echo ==atfork\n' -ex 'info atfork' -ex detach \
  "$program" >"$work/hang.out" 2>&1 || status=$?
kill -9 "$hung" 2>/dev/null || true
exec 3<&-
result=0
wait "$parent" || result=$?
[ "$status" = 0 ] || fail "gdb -p $hung failed or timed out ($status)"
[ "$result" = 0 ] || fail "the program did not reap the killed new process (exit $result)"
if grep -q 'ptrace: Operation not permitted' "$work/hang.out"; then
  skip "ptrace may not attach here (kernel.yama.ptrace_scope)"
fi
awk '/^==atfork/ { n++; next } n == 1' "$work/hang.out" | sed '/^\[Inferior/,$d' >"$work/hang-atfork.out"
# As above, gdb finds no frame beyond musl's pause(): the record alone names
# the handler.
thread=$hung
[ "${PTFORK_LIBC:-}" != musl ] || thread=-
expect "$work/hang-atfork.out" "the hung new process" "$(listed "on_child $thread")"
echo "PASS: $mode, hung"
