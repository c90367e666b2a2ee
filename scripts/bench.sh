#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks on both presets and regenerates docs/benchmarks.md and
# its plots. Each group runs in a process of its own; groups whose registries
# only grow run in several processes, and the report takes medians.
# PTFORK_BENCH_REPS sets the repetitions (default 9). The plain programs of
# bench/ run last, as separate processes (scripts/bench_procs.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
reps=${PTFORK_BENCH_REPS:-9}
out=build/bench
rm -rf "$out"
for preset in default i386; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" --target bench_fork bench_wrapper bench_shared \
    bench_programs >/dev/null
  bin=build/$preset/bench
  dir=$out/$preset
  mkdir -p "$dir"
  common=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
          --benchmark_out_format=json --benchmark_min_time=0.3)
  # Ours and the C library's in processes of their own, each beside its own
  # bare __fork: a registry's memory makes every later fork of its process
  # dearer, so neither may run in the other's process.
  echo "=== $preset: fork and wait, ours"
  "$bin/bench_fork" --benchmark_filter='^fork/(pair|bare|ours)' "${common[@]}" \
    --benchmark_out="$dir/fork-ours.json"
  echo "=== $preset: fork and wait, the C library's"
  "$bin/bench_fork" --benchmark_filter='^fork/(bare|libc)' "${common[@]}" \
    --benchmark_out="$dir/fork-libc.json"
  echo "=== $preset: the wrapper alone"
  "$bin/bench_wrapper" "${common[@]}" --benchmark_out="$dir/wrapper.json"
  echo "=== $preset: registrations from several threads"
  "$bin/bench_fork" --benchmark_filter='^threads/' "${common[@]}" --benchmark_out="$dir/threads.json"
  echo "=== $preset: forks from several threads while others register"
  "$bin/bench_fork" --benchmark_filter='^concurrent/' "${common[@]}" --benchmark_out="$dir/concurrent.json"
  echo "=== $preset: the shared library: fork beside the C library's, keeping code mapped"
  "$bin/bench_shared" --benchmark_filter='^shared_fork/' "${common[@]}" \
    --benchmark_out="$dir/shared-fork.json"
  "$bin/bench_shared" --benchmark_filter='^keep/' "${common[@]}" --benchmark_out="$dir/keep.json"
  echo "=== $preset: registration at n, heap per triple ($reps processes each)"
  for run in $(seq 1 "$reps"); do
    for group in register heap/ours heap/libc; do
      "$bin/bench_fork" --benchmark_filter="^$group" --benchmark_out_format=json \
        --benchmark_out="$dir/${group//\//-}.$run.json" >/dev/null
    done
  done
  echo "=== $preset: separate programs, interleaved: the C library, an empty object, ours preloaded, ours linked"
  python3 scripts/bench_procs.py "build/$preset" "$dir/procs.json" --reps "$reps"
done
uname -srm > "$out/uname.txt"
grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //' > "$out/cpu.txt"
python3 scripts/bench_report.py "$out" docs
echo "wrote docs/benchmarks.md"
