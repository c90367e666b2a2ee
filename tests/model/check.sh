#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks registry_lock.pml exhaustively in one configuration.
# Usage: check.sh DIR MODEL EXPECT [spin -D options...]
# DIR is a scratch directory (the verifier and any counterexample stay there).
# EXPECT is "pass", or the text of the one error that this configuration must
# report, such as "invalid end state" or "assertion violated (holders<=1)".
# Exits 77 when spin is missing.
set -euo pipefail
if ! command -v spin >/dev/null; then
  echo "skipped: spin is not installed (scripts/deps.sh test installs it)"
  exit 77
fi
dir=$1 model=$(realpath "$2") expect=$3
shift 3
here=$(dirname "$(realpath "$0")")
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
cp "$model" registry_lock.pml
model=$PWD/registry_lock.pml
spin -a "$@" registry_lock.pml >spin.log 2>&1 || {
  cat spin.log
  exit 1
}
# Safety only (assertions and invalid end states), with the states kept
# whole, never hashed to bits: the search must miss nothing. A configuration
# expected to pass runs long enough that optimizing pays for its compile.
opt=-O0
[ "$expect" = pass ] && opt=-O1
cc "$opt" -w -DSAFETY -DCOLLAPSE -DMEMLIM=4096 -o pan pan.c
status=0
./pan -m1000000 >pan.log 2>&1 || status=$?
states=$(sed -n 's/^ *\([0-9][0-9]*\) states, stored.*/\1/p' pan.log)
seconds=$(sed -n 's/^pan: elapsed time \([0-9.]*\) seconds.*/\1/p' pan.log)
errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' pan.log)
found=$(grep -m1 -E '^pan:[0-9]+: ' pan.log | sed 's/^pan:[0-9]*: //' || true)
echo "spin $* : ${states:-?} states, ${seconds:-?} s, errors: ${errors:-?}${found:+ ($found)}"
# A search cut short proves nothing, whatever it found so far.
if [ -z "$errors" ] || grep -E 'max search depth too small|reached -DMEMLIM|out of memory' pan.log; then
  echo "the search did not complete (exit $status):"
  cat pan.log
  exit 1
fi
if [ "$expect" = pass ]; then
  if [ "$errors" != 0 ]; then
    echo "counterexample:"
    bash "$here/trail.sh" "$model" registry_lock.pml.trail "$@" || true
    exit 1
  fi
  exit 0
fi
if [ "$errors" = 0 ]; then
  echo "expected the error \"$expect\", and the model passed"
  exit 1
fi
case "$found" in
  "$expect"*) ;;
  *)
    echo "expected the error \"$expect\", and found another:"
    bash "$here/trail.sh" "$model" registry_lock.pml.trail "$@" || true
    exit 1
    ;;
esac
echo "counterexample, as expected:"
bash "$here/trail.sh" "$model" registry_lock.pml.trail "$@" | tail -n 25 || true
