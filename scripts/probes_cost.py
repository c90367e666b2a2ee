#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The static probes' cost while nobody listens: instructions per fork + wait
and per registration, counted by callgrind as bench_procs.py counts them
(the difference of two runs that differ only in the rounds counted), in a
build with the probes and one without, for each way a program gets the
library. Prints a Markdown table, and exits 1 if any count with the probes is
more than 2% above the same count without.

Usage: probes_cost.py [--json OUT] ON_BUILD OFF_BUILD [ON_BUILD OFF_BUILD ...]
Each pair is two builds of one preset, with -DPTFORK_PROBES=ON and OFF, whose
bench_programs target is built (scripts/probes_cost.sh makes them), the first
named build/PRESET; --json writes the counts for bench_report.py, which
shows them, and leaves the limit to the reader: the exit status is 0."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_procs as bp  # noqa: E402

LIMIT = 1.02
# fork + wait with one triple recorded, so that the walks and their probes
# run; and one registration of a triple.
CASES = [
    ("fork + wait", "forkwait", ["-r", "1", "-t", "0"], bp.FORK_ROUNDS, "bench_fork_round"),
    ("fork + wait, 3 idle threads", "forkwait", ["-r", "1", "-t", "3"], bp.FORK_ROUNDS,
     "bench_fork_round"),
    ("registration", "register", ["-r", "1", "-t", "0", "-k", "triple"], bp.REGISTRATIONS,
     "bench_register_batch"),
]
VARIANTS = ["preload", "linked", "static"]


def main():
    pairs, out = sys.argv[1:], None
    if pairs[:1] == ["--json"]:
        out, pairs = pairs[1], pairs[2:]
    if not pairs or len(pairs) % 2:
        sys.exit(__doc__)
    bp.fixed_layout()
    worst, found = 0.0, []
    print("| build | case | variant | probes on | probes off | ratio |")
    print("|---|---|---|---:|---:|---:|")
    for on_dir, off_dir in zip(pairs[::2], pairs[1::2]):
        on, off = bp.Variants(on_dir), bp.Variants(off_dir)
        for title, program, args, counts, function in CASES:
            for variant in on.have(program, VARIANTS):
                what = f"{title} ({variant})"
                with_probes = bp.per_round(on, program, variant, args, counts, function, what)[0]
                without = bp.per_round(off, program, variant, args, counts, function, what)[0]
                ratio = with_probes / without
                worst = max(worst, ratio)
                found.append(dict(preset=os.path.basename(os.path.normpath(on_dir)), case=title,
                                   variant=variant, on=with_probes, off=without))
                print(f"| {os.path.basename(os.path.normpath(on_dir))} | {title} | {variant} "
                      f"| {with_probes:.1f} | {without:.1f} | {ratio:.4f} |", flush=True)
    print(f"\nworst ratio {worst:.4f} (limit {LIMIT})")
    if out:
        with open(out, "w") as f:
            json.dump(found, f, indent=1)
        return 0
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
