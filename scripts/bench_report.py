#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark JSON of scripts/bench.sh (Google Benchmark's, and the separate
programs' from bench_procs.py) into docs/benchmarks.md and two plots.

Usage: bench_report.py RESULTS_DIR DOCS_DIR
"""
import glob
import json
import os
import statistics
import subprocess
import sys

ARCHES = [("default", "x86_64"), ("i386", "i386")]
FORK_SIZES = [0, 1, 16, 256, 4096, 16384, 65536]
SAMPLED_N = [0, 16, 64, 256, 512, 1024, 2048, 4096]
THREADS = [1, 2, 4, 8]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        return json.load(f)


def medians(path):
    """run_name -> the median aggregate's entry."""
    out = {}
    data = load(path)
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out, data


def ns(entry):
    return entry["real_time"] * UNIT_NS[entry["time_unit"]]


def repetitions(data):
    for b in data["benchmarks"]:
        if "repetitions" in b:
            return b["repetitions"]
    return 1


def slope(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def per_process(results, pattern, key):
    """Median, over the processes that ran a group, of one counter."""
    values = []
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        for b in load(path)["benchmarks"]:
            if key in b:
                values.append(b[key])
    return (statistics.median(values) if values else float("nan")), len(values)


def arch_report(results, preset):
    d = os.path.join(results, preset)
    r = {}
    fork, fork_data = medians(os.path.join(d, "fork-ours.json"))
    libc, _ = medians(os.path.join(d, "fork-libc.json"))
    r["reps"] = repetitions(fork_data)
    r["context"] = fork_data["context"]
    pair = fork["fork/pair_ours_vs_bare/0/manual_time"]
    r["pair"] = (pair["ours_ns"], pair["bare_ns"], pair["ratio"])
    r["bare_ours"] = ns(fork["fork/bare"])
    r["bare_libc"] = ns(libc["fork/bare"])
    r["fork_ours"] = [ns(fork[f"fork/ours/{n}"]) for n in FORK_SIZES]
    r["fork_libc"] = [ns(libc[f"fork/libc/{n}"]) for n in FORK_SIZES]
    r["slope_ours"] = slope(FORK_SIZES, r["fork_ours"])
    r["slope_libc"] = slope(FORK_SIZES, r["fork_libc"])

    wrapper, _ = medians(os.path.join(d, "wrapper.json"))
    r["wrapper"] = [ns(wrapper[f"wrapper_fork/{n}"]) for n in [0, 1, 16, 256, 4096]]
    r["wrapper_slope"] = slope([0, 1, 16, 256, 4096], r["wrapper"])

    threads, _ = medians(os.path.join(d, "threads.json"))
    r["threads"] = [
        (t,
         threads[f"threads/ours/iterations:2000/threads:{t}"]["items_per_second"],
         threads[f"threads/libc/iterations:2000/threads:{t}"]["items_per_second"])
        for t in THREADS
    ]

    concurrent, _ = medians(os.path.join(d, "concurrent.json"))
    r["concurrent"] = (
        concurrent["concurrent/ours/iterations:1/manual_time"]["forks_per_s"],
        concurrent["concurrent/libc/iterations:1/manual_time"]["forks_per_s"],
    )

    r["register"] = []
    for n in SAMPLED_N:
        ours, runs = per_process(d, "register.*.json", f"ours_ns@{n}")
        libc, _ = per_process(d, "register.*.json", f"libc_ns@{n}")
        r["register"].append((n, ours, libc))
    r["register_runs"] = runs
    shared, _ = medians(os.path.join(d, "shared-fork.json"))
    pair = shared["shared_fork/pair_ours_vs_libc/manual_time"]
    r["shared_pair"] = (pair["ours_ns"], pair["libc_ns"], pair["ratio"])
    keep, _ = medians(os.path.join(d, "keep.json"))
    r["keep"] = [ns(keep[f"keep/{case}/iterations:20000"])
                 for case in ("main_program", "one_object", "two_objects_alternately")]
    r["heap_ours"], r["heap_runs"] = per_process(d, "heap-ours.*.json", "bytes_per_triple")
    r["heap_libc"], _ = per_process(d, "heap-libc.*.json", "bytes_per_triple")
    return r


def fmt_ns(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.1f} µs"
    return f"{v:.1f} ns"


# Separate programs (bench_procs.py): the variants, in the report's order.
FORK_VARIANTS = [("libc", "C library alone"), ("empty", "empty object preloaded"),
                 ("preload", "shared library preloaded"), ("static", "static archive")]
REGISTER_VARIANTS = [("libc", "C library"), ("preload", "shared library preloaded"),
                     ("static", "static archive")]


def median(values):
    return statistics.median(values) if values else float("nan")


def paired_ratio(runs, key, variant, other, **where):
    """The median, over interleaved groups, of variant ÷ other in each group:
    a ratio of two figures measured side by side."""
    groups = {}
    for r in runs:
        if all(r.get(k) == v for k, v in where.items()):
            groups.setdefault(r["group"], {})[r["variant"]] = r[key]
    return median([g[variant] / g[other] for g in groups.values()
                   if variant in g and other in g and g[other] > 0])


def select(runs, **where):
    return [r for r in runs if all(r.get(k) == v for k, v in where.items())]


def faults_over_env(runs, key, variant, idle):
    """Per environment size the median over repetitions, then the mean over sizes."""
    sizes = sorted({r["env_bytes"] for r in runs})
    return statistics.fmean(
        median([r[key] for r in select(runs, variant=variant, idle_threads=idle, env_bytes=size)])
        for size in sizes)


def load_procs(results):
    out = {}
    for preset, arch in ARCHES:
        path = os.path.join(results, preset, "procs.json")
        if os.path.exists(path):
            out[arch] = load(path)
    return out


def count_row(entries, **where):
    for e in entries:
        if all(e.get(k) == v for k, v in where.items()):
            return e
    return None


def calls_text(entry):
    if entry is None:
        return "n/a"
    if not entry["calls"]:
        return "0"
    names = ", ".join(f"{n} {c}" for n, c in entry["calls"].items())
    return f"{entry['total']} ({names})"


def write_procs(w, procs):
    if not procs:
        return
    any_run = next(iter(procs.values()))
    w("## Separate programs, as a user runs them")
    w("")
    w("Small plain C programs (`bench/forkwait.c`, `bench/register.c`), built without the "
      "library, call the standard `fork` and `pthread_atfork`. Each runs as: the program "
      "against the C library alone; the same with an empty shared object preloaded (the "
      "control: what any extra object costs); the same with `libptfork.so.1` preloaded; and "
      "the program linked with `libptfork.a` ahead of the C library. The variants run "
      "interleaved in one run, process after process, in an order that rotates from group "
      "to group, so that machine noise falls on all of them alike. Times are medians; each "
      "ratio is the median, over the groups, of the two figures measured side by side in "
      "one group.")
    w("")
    w(f"fork + wait: {any_run['rounds']} rounds per process after a warm-up, "
      f"{any_run['reps']} repetitions at each of {len(any_run['env_sizes'])} environment "
      f"sizes ({any_run['env_sizes'][0]} to {any_run['env_sizes'][-1]} bytes, the same for "
      "every variant), with 0 and 3 idle threads. A process's figure is the median of its "
      "rounds.")
    w("")
    w("### fork + wait of separate programs")
    w("")
    w("| arch | idle threads | " + " | ".join(name for _, name in FORK_VARIANTS)
      + " | shared ÷ C library | shared ÷ empty | static ÷ C library | static ÷ empty "
      "| empty ÷ C library |")
    w("|---|---|" + "---|" * (len(FORK_VARIANTS) + 5))
    targets = []
    for arch, d in procs.items():
        runs = d["fork"]
        for idle in sorted({r["idle_threads"] for r in runs}):
            times = [median([r["median_ns"] for r in select(runs, variant=v, idle_threads=idle)])
                     for v, _ in FORK_VARIANTS]
            ratios = [paired_ratio(runs, "median_ns", a, b, idle_threads=idle)
                      for a, b in [("preload", "libc"), ("preload", "empty"), ("static", "libc"),
                                   ("static", "empty"), ("empty", "libc")]]
            w(f"| {arch} | {idle} | " + " | ".join(fmt_ns(t) for t in times) + " | "
              + " | ".join(f"{x:.3f}" for x in ratios) + " |")
            targets.append((f"{arch}, {idle} idle threads: fork + wait with the shared library "
                            "within 1.01× of the control", ratios[1] <= 1.01,
                            f"{ratios[1]:.3f}"))
    w("")
    w("### Minor faults per fork, in both processes")
    w("")
    w("`getrusage`: the parent's from `RUSAGE_SELF` around the counted rounds; the new "
      "process's from `RUSAGE_CHILDREN`, which the kernel adds up from each child's own "
      "counters as it is waited for, and so counts everything the child faults, to its "
      "exit. (A child reporting its own `getrusage` through a pipe would miss what it faults "
      "after the call and add the faults of the report itself: stack, and lazily bound "
      "calls that a child that only exits never makes.) The array of round times is kept "
      "out of the new process (`MADV_DONTFORK`), so that it adds no copy-on-write fault of "
      "its own. Each figure is the mean, over the environment sizes, of the median over "
      "repetitions.")
    w("")
    w("| arch | idle threads | parent: " + " | parent: ".join(v for v, _ in FORK_VARIANTS)
      + " | new process: " + " | new process: ".join(v for v, _ in FORK_VARIANTS) + " |")
    w("|---|---|" + "---|" * (2 * len(FORK_VARIANTS)))
    for arch, d in procs.items():
        runs = d["fork"]
        for idle in sorted({r["idle_threads"] for r in runs}):
            parent = [faults_over_env(runs, "parent_minflt", v, idle) for v, _ in FORK_VARIANTS]
            child = [faults_over_env(runs, "child_minflt", v, idle) for v, _ in FORK_VARIANTS]
            w(f"| {arch} | {idle} | " + " | ".join(f"{x:.2f}" for x in parent + child) + " |")
            for side, values in [("parent", parent), ("new process", child)]:
                control, ours = values[1], values[2]
                targets.append((f"{arch}, {idle} idle threads: {side}'s faults per fork with "
                                "the shared library no more than the control (to 0.05)",
                                ours <= control + 0.05, f"{ours:.2f} vs {control:.2f}"))
    w("")
    w("(The columns are the variants above: libc = C library alone, empty = empty object "
      "preloaded, preload = shared library preloaded, static = static archive.)")
    w("")
    w("| target | result | figures |")
    w("|---|---|---|")
    for name, ok, figures in targets:
        w(f"| {name} | {'met' if ok else 'missed'} | {figures} |")
    w("")
    w("### Registration cost and throughput from 1 to 8 threads")
    w("")
    w(f"{any_run['register_total']} registrations per process, shared out among the "
      "registering threads (the first is the main thread, so 1 thread with no idle thread "
      "is a process with one thread), which start together from a spin. Throughput is all "
      "the registrations over the time from the first start to the last end; the cost is "
      "each registering thread's mean time per registration, averaged over the threads. "
      f"Medians of {any_run['reps']} processes per variant. Our side is the shared library "
      "preloaded (the C library's `pthread_atfork` stub then records into our registry) or "
      "the static archive linked; the C library's side is the same program alone. Handlers "
      "are empty.")
    w("")
    w("| arch | kind | idle threads | threads | " + " | ".join(
        f"{name} per s" for _, name in REGISTER_VARIANTS)
      + " | shared ÷ C library | static ÷ C library | " + " | ".join(
        f"{name}: ns each" for _, name in REGISTER_VARIANTS) + " |")
    w("|---|---|---|---|" + "---|" * (2 * len(REGISTER_VARIANTS) + 2))
    for arch, d in procs.items():
        runs = d["register"]
        for kind in ["prepare", "triple"]:
            for idle in sorted({r["idle_threads"] for r in runs}):
                for t in sorted({r["registrants"] for r in runs}):
                    where = dict(kind=kind, idle_threads=idle, registrants=t)
                    rate = [median([r["per_second"] for r in select(runs, variant=v, **where)])
                            for v, _ in REGISTER_VARIANTS]
                    cost = [median([r["registration_ns"]
                                    for r in select(runs, variant=v, **where)])
                            for v, _ in REGISTER_VARIANTS]
                    ratios = [paired_ratio(runs, "per_second", v, "libc", **where)
                              for v in ("preload", "static")]
                    w(f"| {arch} | {kind} | {idle} | {t} | "
                      + " | ".join(f"{x / 1e6:.2f} M" for x in rate) + " | "
                      + " | ".join(f"{x:.3f}" for x in ratios) + " | "
                      + " | ".join(f"{x:.1f}" for x in cost) + " |")
    w("")
    w("### System calls, instructions and faults")
    w("")
    w("Counts that do not depend on the machine's load. System calls: `strace -f -c` over "
      "the program and every process it forks, as the difference between two runs that "
      "differ only in the work counted (1,000 registrations against none, 100 forks against "
      "none), from 1 registering thread. Instructions: callgrind, counting only inside the "
      "function that registers or forks and waits; per registration it is the mean over the "
      "first 1,000 registrations; the new process's figure is the median over its forked "
      "processes, from the return of the duplication to the exit. Faults per 1,000 "
      "registrations: `RUSAGE_SELF` around the timed registrations of 1 thread, scaled. "
      + ("(`perf stat` counts instructions on this machine too.)"
         if any_run.get("perf_instructions") else
         "(`perf stat -e instructions` is not supported on this machine.)"))
    w("")
    w("| arch | kind | idle threads | " + " | ".join(
        f"{name}: system calls per 1,000" for _, name in REGISTER_VARIANTS) + " | " + " | ".join(
        f"{name}: instructions each" for _, name in REGISTER_VARIANTS) + " | " + " | ".join(
        f"{name}: faults per 1,000" for _, name in REGISTER_VARIANTS) + " |")
    w("|---|---|---|" + "---|" * (3 * len(REGISTER_VARIANTS)))
    for arch, d in procs.items():
        sc = d.get("syscalls", {}).get("register", [])
        ic = d.get("instructions", {}).get("register", [])
        for kind in ["prepare", "triple"]:
            for idle in sorted({r["idle_threads"] for r in d["register"]}):
                cells = [calls_text(count_row(sc, variant=v, kind=kind, idle_threads=idle))
                         for v, _ in REGISTER_VARIANTS]
                for v, _ in REGISTER_VARIANTS:
                    e = count_row(ic, variant=v, kind=kind, idle_threads=idle)
                    cells.append(f"{e['per_registration']:.1f}" if e else "n/a")
                for v, _ in REGISTER_VARIANTS:
                    rs = select(d["register"], variant=v, kind=kind, idle_threads=idle,
                                registrants=1)
                    cells.append(f"{median([r['minflt'] * 1000 / r['total'] for r in rs]):.1f}")
                w(f"| {arch} | {kind} | {idle} | " + " | ".join(cells) + " |")
    w("")
    w("| arch | idle threads | variant | system calls per 100 forks + waits | instructions "
      "per fork + wait, parent | instructions, new process |")
    w("|---|---|---|---|---|---|")
    for arch, d in procs.items():
        sc = d.get("syscalls", {}).get("fork", [])
        ic = d.get("instructions", {}).get("fork", [])
        for idle in sorted({r["idle_threads"] for r in d["fork"]}):
            for v, name in FORK_VARIANTS:
                e = count_row(ic, variant=v, idle_threads=idle)
                parent = f"{e['parent_per_fork']:.1f}" if e else "n/a"
                child = f"{e['child_median']}" if e and e["child_median"] is not None else "n/a"
                w(f"| {arch} | {idle} | {name} | "
                  f"{calls_text(count_row(sc, variant=v, idle_threads=idle))} | {parent} | "
                  f"{child} |")
    w("")


def plot(docs, results, reports):
    fork_dat = os.path.join(results, "fork.dat")
    reg_dat = os.path.join(results, "register.dat")
    with open(fork_dat, "w") as f:
        for i, n in enumerate(FORK_SIZES):
            row = [str(max(n, 0.5))]
            for _, arch in ARCHES:
                rep = reports[arch]
                row += [f"{rep['fork_ours'][i] / 1e3:.3f}", f"{rep['fork_libc'][i] / 1e3:.3f}"]
            f.write(" ".join(row) + "\n")
    with open(reg_dat, "w") as f:
        for i, n in enumerate(SAMPLED_N):
            row = [str(max(n, 0.5))]
            for _, arch in ARCHES:
                _, ours, libc = reports[arch]["register"][i]
                row += [f"{ours:.1f}", f"{libc:.1f}"]
            f.write(" ".join(row) + "\n")
    script = f"""
set terminal png size 900,540 noenhanced
set grid
set key left top
set logscale x 2
set output '{os.path.join(docs, "bench-fork.png")}'
set title 'fork + wait against recorded triples (medians)'
set xlabel 'recorded triples (0 drawn at 0.5)'
set ylabel 'microseconds'
plot '{fork_dat}' using 1:2 with linespoints title 'ptfork, x86_64', \\
     '' using 1:3 with linespoints title 'C library, x86_64', \\
     '' using 1:4 with linespoints title 'ptfork, i386', \\
     '' using 1:5 with linespoints title 'C library, i386'
set output '{os.path.join(docs, "bench-register.png")}'
set title 'one registration against triples already recorded (medians)'
set xlabel 'triples already recorded (0 drawn at 0.5)'
set ylabel 'nanoseconds'
set logscale y 10
plot '{reg_dat}' using 1:2 with linespoints title 'ptfork, x86_64', \\
     '' using 1:3 with linespoints title 'C library, x86_64', \\
     '' using 1:4 with linespoints title 'ptfork, i386', \\
     '' using 1:5 with linespoints title 'C library, i386'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    results, docs = sys.argv[1], sys.argv[2]
    reports = {arch: arch_report(results, preset) for preset, arch in ARCHES}
    os.makedirs(docs, exist_ok=True)
    plot(docs, results, reports)

    def read(name):
        path = os.path.join(results, name)
        return open(path).read().strip() if os.path.exists(path) else "unknown"

    ctx = reports["x86_64"]["context"]
    lines = []
    w = lines.append
    w("# Benchmarks")
    w("")
    w("Regenerated by `scripts/bench.sh` from Google Benchmark's JSON output and that of "
      "the plain programs run by `scripts/bench_procs.py`; do not edit.")
    w("")
    w(f"Machine: {read('cpu.txt')}, {ctx.get('num_cpus')} CPUs, {read('uname.txt')}, "
      f"run {ctx.get('date')}. Shared machines are noisy: every figure is a median, "
      "and every comparison is of two figures measured side by side in one process (for "
      "the separate programs, in one run).")
    w("")
    w("\"Ours\" is this library's `fork` and `pthread_atfork`; \"C library\" is the C "
      "library's own `fork` (exported as `__fork`, which our `fork` calls) with handlers in "
      "its own registry through `__register_atfork`; \"bare\" is `__fork` with both "
      "registries empty. Handlers are empty functions.")
    w("")
    for _, arch in ARCHES:
        r = reports[arch]
        w(f"## {arch}")
        w("")
        w(f"Fork groups: medians of {r['reps']} repetitions. Registration at n and heap: "
          f"medians over {r['register_runs']} and {r['heap_runs']} processes (each registration "
          "figure is itself the median of the 32 registrations from n on).")
        w("")
        ours0, bare0, ratio0 = r["pair"]
        w("| measure | ours | C library or bare | ours ÷ other |")
        w("|---|---|---|---|")
        w(f"| fork + wait, nothing recorded, alternating with bare `__fork` | {fmt_ns(ours0)} | "
          f"{fmt_ns(bare0)} (bare) | {ratio0:.4f} |")
        bo, bc = r["bare_ours"], r["bare_libc"]
        w(f"| bare `__fork` + wait, in each side's own process | {fmt_ns(bo)} | {fmt_ns(bc)} | "
          f"{bo / bc:.3f} |")
        for n, o, c in zip(FORK_SIZES, r["fork_ours"], r["fork_libc"]):
            w(f"| fork + wait, {n} triple{'' if n == 1 else 's'}: time, and ÷ its process's bare | "
              f"{fmt_ns(o)}, {o / bo:.3f} | {fmt_ns(c)}, {c / bc:.3f} | {(o / bo) / (c / bc):.3f} |")
        w(f"| cost per recorded triple (slope of fork + wait) | {r['slope_ours']:.2f} ns | "
          f"{r['slope_libc']:.2f} ns | {r['slope_ours'] / r['slope_libc']:.3f} |")
        w(f"| wrapper alone, no kernel: fork with 0 / 4096 triples | {fmt_ns(r['wrapper'][0])} / "
          f"{fmt_ns(r['wrapper'][-1])} | | |")
        w(f"| wrapper alone: per handler call | {r['wrapper_slope'] / 2:.2f} ns | | |")
        crossover = None
        for n, o, c in r["register"]:
            w(f"| one registration at n = {n} | {fmt_ns(o)} | {fmt_ns(c)} | {o / c:.2f} |")
            if crossover is None and o > c:
                crossover = n
        for t, o, c in r["threads"]:
            w(f"| prepare-only registrations per second, {t} thread{'s' if t > 1 else ''} | "
              f"{o / 1e6:.2f} M | {c / 1e6:.2f} M | {o / c:.2f} |")
        co, cc = r["concurrent"]
        w(f"| forks per second from 4 threads while 2 register | {co:.0f} | {cc:.0f} | "
          f"{co / cc:.2f} |")
        w(f"| heap bytes per recorded triple (10 000 triples) | {r['heap_ours']:.1f} | "
          f"{r['heap_libc']:.1f} | {r['heap_ours'] / r['heap_libc']:.2f} |")
        w("")
        so, sc, sr = r["shared_pair"]
        km, k1, k2 = r["keep"]
        w("The shared library as it ships, linked by a program (medians of "
          f"{r['reps']} repetitions):")
        w("")
        w("| measure | ours | C library | ours ÷ C library |")
        w("|---|---|---|---|")
        w(f"| fork + wait, nothing recorded, alternating with the C library's own `fork` in "
          f"the same process | {fmt_ns(so)} | {fmt_ns(sc)} | {sr:.4f} |")
        w(f"| one prepare-only registration, handler in the main program | {fmt_ns(km)} | | |")
        w(f"| the same, handler in a shared object (made permanent once) | {fmt_ns(k1)} | | |")
        w(f"| the same, handlers alternately in two shared objects (each registration "
          f"reopens one) | {fmt_ns(k2)} | | |")
        w("")
        if crossover is None:
            w("Registration: ours stayed at or below the C library's at every sampled n.")
        elif crossover == 0:
            w("Registration: ours costs more than the C library's at every sampled n, already "
              "at n = 0: one allocation per registration, against an append to an array. "
              "Appends start from the last node appended, so the cost does not grow with n.")
        else:
            w(f"Registration: ours costs more than the C library's from about n = {crossover} on "
              "(the first sampled n where it does).")
        w("")
        targets = [
            ("fork with nothing recorded within 2% of bare `__fork`", ratio0 <= 1.02,
             f"{(ratio0 - 1) * 100:+.2f}%"),
            ("cost per recorded triple no more than the C library's",
             r["slope_ours"] <= r["slope_libc"],
             f"{r['slope_ours']:.1f} vs {r['slope_libc']:.1f} ns"),
            ("heap bytes per triple no more than the C library's",
             r["heap_ours"] <= r["heap_libc"], f"{r['heap_ours']:.1f} vs {r['heap_libc']:.1f}"),
            ("fork throughput from several threads no lower than the C library's",
             co >= cc, f"{co:.0f} vs {cc:.0f} per second"),
        ]
        w("| target | result | figures |")
        w("|---|---|---|")
        for name, ok, figures in targets:
            w(f"| {name} | {'met' if ok else 'missed'} | {figures} |")
        w("")
    write_procs(w, load_procs(results))
    w("## Where the figures come from")
    w("")
    w("- **fork with nothing recorded.** These benchmarks fork from a process with one "
      "thread, where our fork takes no lock: it adds a check of the C library's "
      "one-thread flag and three reads. With more threads it takes the lock and blocks "
      "signals around it: two `pthread_sigmask` calls, about 1.5 µs a pair on this "
      "virtual machine, and one page fault, since every duplication write-protects the "
      "page that holds the lock and the next fork's lock writes there. The \"wrapper "
      "alone\" rows run on a scripted platform that reports many threads, so they include "
      "the lock and the signal mask. The new process's copy of the lock is not written "
      "unless the duplication caught it held.")
    w("- **fork with triples.** Each side runs in a process of its own beside its own bare "
      "`__fork`, and is compared through that: a registry's memory makes every later fork of "
      "its process dearer (more page tables to copy), so the two cannot share a process.")
    w("- **cost per triple.** A fork + wait runs each triple's prepare and parent handler in "
      "the parent and its child handler in the new process, which the wait covers; the slope "
      "is fitted over all sizes. The C library runs its handlers from an array under its own "
      "lock.")
    w("- **heap.** Our block is three nodes of two pointers: 48 bytes on x86_64, which the "
      "allocator keeps as a 64-byte chunk (its header and 16-byte alignment), and 24 bytes on "
      "i386, a 32-byte chunk. The C library keeps a 40-byte (x86_64) or 24-byte (i386) entry "
      "per triple in an array that grows by half, so its figure moves between one and one and "
      "a half entries with the count.")
    w("- **the shared library.** Its `fork` counts itself on a thread-local counter and "
      "calls the C library's `fork`, whose registry then holds one triple of ours that "
      "returns at once inside our own `fork`; elsewhere (daemon, forkpty) it runs this "
      "registry. With the library loaded, the C library's own `fork` runs that triple too, "
      "so the comparison shows what our wrapper adds on top of it.")
    w("- **keeping code mapped.** Each handler's object is looked up with "
      "`_dl_find_object` (no lock); the main program needs nothing more. An object outside "
      "it is opened once more with `RTLD_NODELETE`, which takes the dynamic loader's lock; "
      "the last object kept is remembered, so a run of registrations from one object pays "
      "that once. The alternating row is the worst case: every registration reopens an "
      "object.")
    w("- **registration.** One allocation per call, then the walk to the ends of the parent "
      "and child lists; with more than one thread also the lock and the two "
      "`pthread_sigmask` calls around it, which is most of the cost of a registration in "
      "the rows with 2 to 8 threads. The C library appends to its array under its lock and "
      "leaves signals alone.")
    w("")
    w("## Plots")
    w("")
    w("![fork + wait against recorded triples](bench-fork.png)")
    w("")
    w("![one registration against triples already recorded](bench-register.png)")
    w("")
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
