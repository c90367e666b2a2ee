#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Programs and plugins written as outsiders write them, run plainly, with this
# library preloaded, and linked with it. Every run has a time limit.
# Usage: check.sh LIBPTFORK_SO DIR_OF_THE_PROGRAMS
# PTFORK_EMULATOR runs the programs, if set.
set -uo pipefail
lib=$1 dir=$2
read -ra emulator <<<"${PTFORK_EMULATOR-}"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# run NAME EXPECTED COMMAND...: the command's output must be EXPECTED. What
# it says on stderr is shown on failure only: on other architectures, the
# programs that some cases start are the machine's x86_64 ones, which the
# loader warns cannot take the preload.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
run() {
  local name=$1 expected=$2
  shift 2
  local out
  out=$(timeout 60 "$@" 2>"$errors")
  local rc=$?
  if [ $rc -ne 0 ]; then
    fail "$name: exit status $rc"$'\n'"$out"$'\n'"$(cat "$errors")"
  elif [ "$out" != "$expected" ]; then
    fail "$name:"$'\n'"--- expected"$'\n'"$expected"$'\n'"--- got"$'\n'"$out"$'\n'"$(cat "$errors")"
  fi
}
preloaded=(env "LD_PRELOAD=$lib" "${emulator[@]}")

# Handlers recorded during a fork, through the C library's entry, follow this
# library's rules once it is preloaded: each case forks twice.
rule_cases=(
  order
  "parent: P2 P1 A1 A2|child: P2 P1 C1 C2|parent: P2 P1 A1 A2|child: P2 P1 C1 C2"
  prepare-records-into-lists-in-use
  "parent: R P1 A1 A2 A3|child: R P1 C1 C2 C3|parent: P3 R P1 A1 A2 A3|child: P3 R P1 C1 C2 C3"
  prepare-records-into-empty-lists
  "parent: R|child: R|parent: P3 R A3|child: P3 R C3"
  parent-appends-to-its-own-list
  "parent: P1 Ar A2|child: P1 C1|parent: P1 Ar A2|child: P1 C1"
)
for ((i = 0; i < ${#rule_cases[@]}; i += 2)); do
  name=${rule_cases[i]}
  run "rules $name, preloaded" "${rule_cases[i + 1]//|/$'\n'}" "${preloaded[@]}" "$dir/interpose_rules" "$name"
done

# A plugin recorded handlers from its constructor, and was unloaded: the fork
# after that runs its handlers (they stay mapped) wherever this library took
# the registration, and none where the C library did, which withdrew them.
# Its bindings say whose pthread_atfork and fork it uses.
ran_plugin="parent: Pplugin Phost Ahost Aplugin|child: Pplugin Phost Chost Cplugin"
plugin_cases=(
  "plain host, plain plugin" plain plain no
  "plain:libinterpose_plugin_plain.so libc.so.6|parent: Phost Ahost|child: Phost Chost"
  "plain host, plain plugin, preloaded" plain plain yes
  "plain:libinterpose_plugin_plain.so libptfork.so.1|$ran_plugin"
  "plain host, linked plugin" plain linked no
  "linked:libptfork.so.1 libptfork.so.1|$ran_plugin"
  "plain host, linked plugin, preloaded" plain linked yes
  "linked:libptfork.so.1 libptfork.so.1|$ran_plugin"
  "linked host, plain plugin" linked plain no
  "plain:libinterpose_plugin_plain.so libptfork.so.1|$ran_plugin"
  "linked host, linked plugin" linked linked no
  "linked:libptfork.so.1 libptfork.so.1|$ran_plugin"
)
for ((i = 0; i < ${#plugin_cases[@]}; i += 5)); do
  name=${plugin_cases[i]} host=${plugin_cases[i + 1]} plugin=${plugin_cases[i + 2]}
  expected=${plugin_cases[i + 4]#*:}
  expected="recorded: 1|plugin binds: ${expected}"
  command=("$dir/interpose_host_$host" "$dir/libinterpose_plugin_$plugin.so")
  if [ "${plugin_cases[i + 3]}" = yes ]; then
    command=("${preloaded[@]}" "${command[@]}")
  else
    command=("${emulator[@]}" "${command[@]}")
  fi
  run "$name" "${expected//|/$'\n'}" "${command[@]}"
done

# A library linked with this one, in a program that is not: the C library
# comes first in the program's lookup order, yet the library gets ours.
needed=$(readelf -d "$dir/interpose_indirect" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in
  *" libptfork.so.1 "*) fail "the indirect program itself needs libptfork: $needed" ;;
esac
run "indirect dependency" "middle binds: libptfork.so.1 libptfork.so.1" "${emulator[@]}" "$dir/interpose_indirect"

# The C library's own duplications: daemon and forkpty run the handlers once,
# as the C library alone does; the others run none, as with the C library.
for c in daemon forkpty posix_spawn system popen vfork _Fork; do
  if ! libc=$(timeout 60 "${emulator[@]}" "$dir/interpose_dups" "$c" 2>"$errors"); then
    fail "dups $c: failed without the preload"$'\n'"$libc"
    continue
  fi
  case $c in
    daemon | forkpty) want=$'caller: P A \nnew: C ' ;;
    *) want=$'caller: \nnew: ' ;;
  esac
  [ "$libc" = "$want" ] || fail "dups $c: the C library alone gave"$'\n'"$libc"
  run "dups $c, preloaded" "$libc" "${preloaded[@]}" "$dir/interpose_dups" "$c"
done

# A signal handler that forks while another thread keeps signalling the main
# thread, which forks in a loop. The C library alone hangs here (its handler's
# fork waits on a lock that the interrupted fork holds); with this library the
# C library's fork runs with signals blocked in a threaded process.
run "signal handler forks, preloaded" "forks: 200, failed: 0; handler forks: some, failed: 0" \
  "${preloaded[@]}" "$dir/interpose_edges" signal-fork 200
run "signal handler forks, linked" "forks: 200, failed: 0; handler forks: some, failed: 0" \
  "${emulator[@]}" "$dir/interpose_edges_linked" signal-fork 200

# Duplications nested in prepare handlers, to depths beyond any fixed bound:
# each of them runs its prepare, parent and child handler once. Every
# process logs to one file; with daemon the last new process writes "done".
nested_log=$(mktemp)
trap 'rm -f "$errors" "$nested_log"' EXIT
expect_nested() {
  local depth=$1 k
  for ((k = 0; k <= depth; k++)); do
    printf 'A%d\nC%d\nP%d\n' "$k" "$k" "$k"
  done | sort
  echo done
}
nested() {
  local name=$1 depth=$2
  shift 2
  : >"$nested_log"
  PTFORK_EDGES_LOG=$nested_log timeout 60 "$@" >/dev/null 2>"$errors"
  for _ in $(seq 300); do
    grep -qx done "$nested_log" && break
    sleep 0.1
  done
  local got
  got=$( (grep -vx done "$nested_log" | sort; grep -x done "$nested_log") | tr '\n' ' ')
  local want
  want=$(expect_nested "$depth" | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "$name:"$'\n'"--- expected"$'\n'"$want"$'\n'"--- got"$'\n'"$got"
}
for kind in fork forkpty daemon; do
  for depth in 1 7 8 9 16; do
    nested "nested $kind at depth $depth, plainly" "$depth" "${emulator[@]}" "$dir/interpose_edges" nested "$kind" "$depth"
    nested "nested $kind at depth $depth, preloaded" "$depth" "${preloaded[@]}" "$dir/interpose_edges" nested "$kind" "$depth"
    nested "nested $kind at depth $depth, linked" "$depth" "${emulator[@]}" "$dir/interpose_edges_linked" nested "$kind" "$depth"
  done
done

# Prepare handlers that leave forkpty by siglongjmp leave nothing behind: the
# next forkpty runs all three handlers once.
jumped="jumped out 8 times; then caller: P1 A1 C0, new process: P1 A0 C1"
run "jump out of forkpty, plainly" "$jumped" "${emulator[@]}" "$dir/interpose_edges" jump-out 8
run "jump out of forkpty, preloaded" "$jumped" "${preloaded[@]}" "$dir/interpose_edges" jump-out 8

# A plugin records handlers from its destructor, while dlclose unloads it: it
# cannot be kept, so its handlers are forgotten when it goes, as the C library
# withdraws them, and the next fork runs none of them rather than jump into
# unmapped code.
unloaded=$'registration from the destructor: 0\nforked after the unload: yes'
run "registration from a destructor, plainly" "$unloaded" \
  "${emulator[@]}" "$dir/interpose_edges" destructor "$dir/libinterpose_dtor_plugin.so"
run "registration from a destructor, preloaded" "$unloaded" \
  "${preloaded[@]}" "$dir/interpose_edges" destructor "$dir/libinterpose_dtor_plugin.so"
run "registration from a destructor, linked host" "$unloaded" \
  "${emulator[@]}" "$dir/interpose_edges_linked" destructor "$dir/libinterpose_dtor_plugin.so"

# A plugin cycle that reuses addresses: a plugin records handlers from its
# destructor while dlclose unloads it, and the next plugin is mapped at its
# addresses or given its link map. That plugin records handlers from its constructor, so its dlclose
# leaves it loaded, and the fork after it runs its handlers. Where this
# library is loaded late (a plain host, plugins linked with it), the dying
# plugin's handlers stay recorded and would run from unmapped code, as they
# would with the C library's registry there: no fork.
reused=$'registration from the destructor: 0\nreused: yes\nkept after dlclose: yes'
cycle_ran=$'parent: Pplugin Phost Ahost Aplugin\nchild: Pplugin Phost Chost Cplugin'
run "plugin cycle reusing addresses, preloaded" "$reused"$'\n'"$cycle_ran" \
  "${preloaded[@]}" "$dir/interpose_cycle" "$dir/libinterpose_cycle_plain_1.so" \
  "$dir/libinterpose_cycle_plain_2.so" fork
run "plugin cycle reusing addresses, linked host" "$reused"$'\n'"$cycle_ran" \
  "${emulator[@]}" "$dir/interpose_cycle_linked" "$dir/libinterpose_cycle_plain_1.so" \
  "$dir/libinterpose_cycle_plain_2.so" fork
run "plugin cycle reusing addresses, loaded late" "$reused" \
  "${emulator[@]}" "$dir/interpose_cycle" "$dir/libinterpose_cycle_linked_1.so" \
  "$dir/libinterpose_cycle_linked_2.so"

# A plain host that has taken most of the surplus static TLS can still load a
# plugin linked with this library, and with it the library itself.
run "late load with little static TLS left" $'late load: loaded\nrecorded: 1, forked: yes' \
  "${emulator[@]}" "$dir/interpose_edges" late-load "$dir/libinterpose_tls_hog.so" \
  "$dir/libinterpose_plugin_linked.so"

# Threads registering while others fork, with a verdict in every process.
out=$(PTFORK_STRESS_ROUNDS=4 timeout 300 "${preloaded[@]}" "$dir/interpose_stress" 2>&1) ||
  fail "stress, preloaded:"$'\n'"$out"

[ $failed -eq 0 ] || exit 1
echo "interpose: all checks passed"
