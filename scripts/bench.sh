#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks and regenerates docs/benchmarks.md, its plots and the
# README's costs: the plain programs of bench/ as separate processes
# (scripts/bench_procs.py) in every preset of bench/settings.txt, the Google
# Benchmark suites (the GNU C library's presets), and the probes' cost
# (scripts/probes_cost.sh). Each group runs in a process of its own; groups
# whose registries only grow run in several processes, and the report takes
# medians. PTFORK_BENCH_REPS overrides the repetitions of bench/settings.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
setting() { awk -v key="$1" '$1 == key { $1 = ""; print substr($0, 2) }' bench/settings.txt; }
reps=${PTFORK_BENCH_REPS:-$(setting reps)}
mapfile -t presets < <(setting preset | awk '{ print $1 }')
mapfile -t glibc < <(setting preset | awk '$3 == "glibc" { print $1 }')
out=build/bench
rm -rf "$out"
mkdir -p "$out"
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  targets=(bench_programs)
  case " ${glibc[*]} " in *" $preset "*) targets+=(bench_fork bench_wrapper bench_shared) ;; esac
  cmake --build --preset "$preset" -j 4 --target "${targets[@]}" >/dev/null
done
for preset in "${glibc[@]}"; do
  bin=build/$preset/bench
  dir=$out/$preset
  mkdir -p "$dir"
  # Every repetition is kept, so that the report can give the quartiles of
  # the in-process ratios as well as their medians.
  common=(--benchmark_repetitions="$reps" --benchmark_out_format=json --benchmark_min_time=0.3)
  echo "=== $preset: fork and wait with nothing recorded, ours alternating with bare __fork"
  "$bin/bench_fork" --benchmark_filter='^fork/pair' "${common[@]}" \
    --benchmark_out="$dir/fork-pair.json" >/dev/null
  echo "=== $preset: the wrapper alone"
  "$bin/bench_wrapper" "${common[@]}" --benchmark_out="$dir/wrapper.json" >/dev/null
  echo "=== $preset: the shared library: fork beside the C library's, keeping code mapped"
  "$bin/bench_shared" --benchmark_filter='^shared_fork/' "${common[@]}" \
    --benchmark_out="$dir/shared-fork.json" >/dev/null
  "$bin/bench_shared" --benchmark_filter='^keep/' "${common[@]}" \
    --benchmark_out="$dir/keep.json" >/dev/null
  echo "=== $preset: registration at n, heap per triple ($reps processes each)"
  for run in $(seq 1 "$reps"); do
    for group in register heap/ours heap/libc; do
      "$bin/bench_fork" --benchmark_filter="^$group" --benchmark_out_format=json \
        --benchmark_out="$dir/${group//\//-}.$run.json" >/dev/null
    done
  done
done
for preset in "${presets[@]}"; do
  echo "=== $preset: separate programs, interleaved"
  mkdir -p "$out/$preset"
  python3 scripts/bench_procs.py "build/$preset" "$out/$preset/procs.json" --reps "$reps"
done
echo "=== the probes' cost"
scripts/probes_cost.sh "$out/probes.json" >/dev/null
uname -srm > "$out/uname.txt"
{
  git log -1 --format=%h | tr -d '\n'
  git diff --quiet HEAD -- . ':!docs' ':!README.md' || printf ' with changes not committed'
} > "$out/commit.txt"
nproc > "$out/cpus.txt"
grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //' > "$out/cpu.txt"
{
  echo "glibc $(dpkg-query -W -f='${Version}\n' libc6 2>/dev/null | head -1)"
  echo "musl $(dpkg-query -W -f='${Version}\n' musl-dev 2>/dev/null | head -1)"
} > "$out/libc.txt"
# Twice, the second time apart: what the report derives must not move.
cp README.md "$out/README.md"
python3 scripts/bench_report.py "$out" "$out/again" "$out/README.md"
python3 scripts/bench_report.py "$out" docs README.md
for file in benchmarks.md bench-fork.png bench-register.png; do
  cmp "docs/$file" "$out/again/$file"
done
cmp README.md "$out/README.md"
echo "wrote docs/benchmarks.md, its plots and the README's costs"
