#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark JSON of scripts/bench.sh (the separate programs' from
bench_procs.py, and Google Benchmark's) into docs/benchmarks.md and two plots.

Usage: bench_report.py RESULTS_DIR DOCS_DIR

Every comparison is a ratio of two figures measured side by side: within one
interleaved group of separate programs, or within one process. A ratio is
written as the median of those ratios with their quartiles, "median (lower
quartile to upper quartile)"; a timed figure is always called timed, and an
instruction count always instructions.
"""
import glob
import json
import math
import os
import statistics
import subprocess
import sys

# (preset, label, the C library): the separate programs' builds.
BUILDS = [("default", "x86_64", "glibc"), ("i386", "i386", "glibc"),
          ("musl", "x86_64", "musl"), ("musl-i386", "i386", "musl")]
# The Google Benchmark builds.
GB_ARCHES = [("default", "x86_64"), ("i386", "i386")]
SAMPLED_N = [0, 16, 64, 256, 512, 1024, 2048, 4096]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

NAMES = {
    "libc": "C library alone",
    "empty": "empty object preloaded",
    "preload": "shared library preloaded",
    "linked": "shared library linked",
    "archive": "archive, dynamic program",
    "static_libc": "static, C library alone",
    "static": "static, with the archive",
}
# Ours against what it stands beside.
PAIRS = [("preload", "libc"), ("preload", "empty"), ("linked", "libc"), ("archive", "libc"),
         ("static", "static_libc"), ("empty", "libc")]
OURS = [("preload", "libc"), ("archive", "libc"), ("static", "static_libc")]


def load(path):
    with open(path) as f:
        return json.load(f)


# --- statistics ---------------------------------------------------------------------

def spread(values):
    """(median, lower quartile, upper quartile)."""
    values = sorted(v for v in values if v is not None and not math.isnan(v))
    if not values:
        return (float("nan"),) * 3
    if len(values) == 1:
        return (values[0],) * 3
    q = statistics.quantiles(values, n=4, method="inclusive")
    return statistics.median(values), q[0], q[2]


def fmt_spread(s, digits=3):
    m, lo, hi = s
    if math.isnan(m):
        return "n/a"
    return f"{m:.{digits}f} ({lo:.{digits}f} to {hi:.{digits}f})"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def slope(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def fmt_ns(v):
    if math.isnan(v):
        return "n/a"
    if v >= 1e6:
        return f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return f"{v / 1e3:.1f} µs"
    return f"{v:.1f} ns"


def select(runs, **where):
    return [r for r in runs if all(r.get(k) == v for k, v in where.items())]


def first(entries, **where):
    found = select(entries, **where)
    return found[0] if found else None


def paired(runs, key, variant, other, **where):
    """Per interleaved group, variant's figure ÷ other's."""
    groups = {}
    for r in select(runs, **where):
        groups.setdefault(r["group"], {})[r["variant"]] = r[key]
    return [g[variant] / g[other] for g in groups.values()
            if variant in g and other in g and g[other] > 0]


def faults_over_env(runs, key, variant, idle):
    """Per environment size the median over repetitions, then the mean over sizes."""
    sizes = sorted({r["env_bytes"] for r in runs})
    values = [median([r[key] for r in select(runs, variant=variant, idle_threads=idle,
                                              env_bytes=size)]) for size in sizes]
    values = [v for v in values if not math.isnan(v)]
    return statistics.fmean(values) if values else float("nan")


def calls_text(entry, per=1):
    if entry is None:
        return "n/a"
    if not entry["calls"]:
        return "0"
    names = ", ".join(f"{n} {c / per:g}" for n, c in entry["calls"].items())
    return f"{entry['total'] / per:g} ({names})"


# --- one build's figures --------------------------------------------------------------

class Build:
    def __init__(self, preset, arch, libc, data):
        self.preset, self.arch, self.libc, self.d = preset, arch, libc, data
        self.label = f"{arch}, {libc}"
        self.fork = data["fork"]
        self.variants = [v for v in NAMES if select(self.fork, variant=v)]
        self.reg_variants = [v for v in NAMES if select(data["register"], variant=v)]
        self.ic = data.get("instructions", {})
        self.sc = data.get("syscalls", {})

    def has(self, v):
        return v in self.variants

    def parent_instructions(self, v, idle):
        e = first(self.ic.get("fork", []), variant=v, idle_threads=idle)
        return e["parent_per_fork"] if e else float("nan")

    def child_instructions(self, v, idle):
        e = first(self.ic.get("fork", []), variant=v, idle_threads=idle)
        return e["new_process"] if e else float("nan")

    def register_instructions(self, v, kind, idle):
        e = first(self.ic.get("register", []), variant=v, kind=kind, idle_threads=idle)
        return e["per_registration"] if e else float("nan")

    def faults(self, v, idle, side):
        return faults_over_env(self.d.get("faults", self.fork), f"{side}_minflt", v, idle)

    def fork_calls(self, v, idle):
        return first(self.sc.get("fork", []), variant=v, idle_threads=idle)

    def throughput_ratio(self, v, other, kind, idle, t):
        return spread(paired(self.d["register"], "per_second", v, other, kind=kind,
                             idle_threads=idle, registrants=t))

    def futex(self, v, kind, t):
        """Median over the traced runs of (wakes, waits) per registration."""
        rs = select(self.sc.get("futex", []), variant=v, kind=kind, registrants=t)
        if not rs:
            return float("nan"), float("nan")
        n = rs[0]["registrations"]
        return median([r["wakes"] / n for r in rs]), median([r["waits"] / n for r in rs])

    def sleeps(self, v, kind, idle, t):
        rs = select(self.d["register"], variant=v, kind=kind, idle_threads=idle, registrants=t)
        return median([r["sleeps"] / r["total"] for r in rs])

    def triple_slopes(self, v):
        """Per repetition, the timed slope of fork + wait over the triples recorded."""
        out = {}
        for rep in sorted({r["rep"] for r in self.d["triples"]}):
            rs = select(self.d["triples"], variant=v, rep=rep)
            if len(rs) >= 2:
                out[rep] = slope([r["triples"] for r in rs], [r["median_ns"] for r in rs])
        return out

    def triple_instructions(self, v):
        """Instructions per recorded triple: (parent, new process)."""
        e = first(self.ic.get("triples", []), variant=v)
        if e is None:
            return float("nan"), float("nan")
        n = e["triples"]
        return ((e["parent_per_fork"] - self.parent_instructions(v, 0)) / n,
                (e["new_process"] - self.child_instructions(v, 0)) / n)


def load_builds(results):
    out = []
    for preset, arch, libc in BUILDS:
        path = os.path.join(results, preset, "procs.json")
        if os.path.exists(path):
            out.append(Build(preset, arch, libc, load(path)))
    return out


def find(builds, arch, libc):
    for b in builds:
        if b.arch == arch and b.libc == libc:
            return b
    return None


# --- the goals ----------------------------------------------------------------------

def goals(builds):
    """(goal, build, figures, met) for each goal, x86_64 first, i386 beside it."""
    rows = []
    for arch in ["x86_64", "i386"]:
        b = find(builds, arch, "glibc")
        if b is None:
            continue
        ins = b.register_instructions("preload", "triple", 0)
        libc = b.register_instructions("libc", "triple", 0)
        rows.append(("Preloaded triple registration, one thread: at most 400 instructions",
                     b.label, f"{ins:.0f} instructions (the C library's: {libc:.0f})", ins <= 400))
    for arch in ["x86_64", "i386"]:
        b = find(builds, arch, "glibc")
        if b is None:
            continue
        for t in [2, 4, 8]:
            s = b.throughput_ratio("preload", "libc", "prepare", 0, t)
            floor = b.throughput_ratio("block", "libc", "prepare", 0, t)
            wakes, _ = b.futex("preload", "prepare", t)
            libc_wakes, _ = b.futex("libc", "prepare", t)
            rows.append((f"Prepare-only registrations from {t} threads, preloaded: timed "
                         "throughput at least 0.9 of the C library's, futex wakes at most 1% "
                         "of registrations", b.label,
                         f"throughput ÷ C library's {fmt_spread(s, 2)}; futex wakes "
                         f"{wakes * 100:.2f}% of registrations (the C library's "
                         f"{libc_wakes * 100:.2f}%); the allocator alone, one block per "
                         f"registration and no registry: {fmt_spread(floor, 2)}",
                         s[0] >= 0.9 and wakes <= 0.01))
    for arch in ["x86_64", "i386"]:
        b = find(builds, arch, "glibc")
        if b is None or not b.has("linked"):
            continue
        lp, pp = b.parent_instructions("linked", 0), b.parent_instructions("preload", 0)
        faults = [(side, b.faults("linked", 0, side), b.faults("preload", 0, side))
                  for side in ("parent", "child")]
        same = all(x <= y + 0.1 for _, x, y in faults)
        rows.append(("fork + wait linked with -lptfork (fork@PTFORK_1), one thread, nothing "
                     "recorded: parent instructions within 20 of preloaded, no more faults",
                     b.label,
                     f"{lp:.0f} against {pp:.0f} instructions ({lp - pp:+.0f}); faults, parent "
                     f"{faults[0][1]:.2f} against {faults[0][2]:.2f}, new process "
                     f"{faults[1][1]:.2f} against {faults[1][2]:.2f}",
                     lp - pp <= 20 and same))
    for arch in ["x86_64", "i386"]:
        b = find(builds, arch, "musl")
        if b is None:
            continue
        op, lp = b.parent_instructions("preload", 0), b.parent_instructions("libc", 0)
        rows.append(("musl: fork + wait with the shared library, one thread, nothing "
                     "recorded: at most 150 parent instructions over musl alone", b.label,
                     f"{op:.0f} against {lp:.0f} ({op - lp:+.0f})", op - lp <= 150))
        faults = [(side, b.faults("static", 0, side), b.faults("static_libc", 0, side))
                  for side in ("parent", "child")]
        rows.append(("musl: static fork's faults no more than a static musl program's", b.label,
                     f"parent {faults[0][1]:.2f} against {faults[0][2]:.2f}, new process "
                     f"{faults[1][1]:.2f} against {faults[1][2]:.2f}",
                     all(x <= y + 0.1 for _, x, y in faults)))
    return rows


# --- the separate programs' sections --------------------------------------------------

def write_fork(w, builds, d0):
    reps, rounds, env_sizes = d0["reps"], d0["rounds"], d0["env_sizes"]
    w("## fork + wait")
    w("")
    w(f"`bench/forkwait.c`: {rounds} rounds per process after 20 rounds of warm-up, "
      f"{reps} repetitions at each of {len(env_sizes)} environment sizes ({env_sizes[0]} to "
      f"{env_sizes[-1]} bytes, the same for every variant), with 0 and 3 idle threads. A "
      "process's figure is the median of its rounds. Timed: the median over processes; each "
      "ratio is the median and quartiles, over the interleaved groups, of the two figures "
      "measured side by side in one group. Faults: `getrusage`, the parent's from "
      "`RUSAGE_SELF` around the counted rounds, the new process's from `RUSAGE_CHILDREN`, "
      "which the kernel adds up from each child's own counters to its exit; every program "
      "runs with its address space laid out without randomization (`ADDR_NO_RANDOMIZE`), so "
      "that they repeat from run to run, and the environment sizes move the stack instead. "
      f"Each is the mean over {len(d0.get('fault_env_sizes', env_sizes))} environment sizes, "
      "a whole page of stack offsets in 256-byte steps, one process each of "
      f"{d0.get('fault_rounds', rounds)} rounds after a warm-up: every variant meets every "
      "offset, so that where its frames happen to fall does not move its figure. The "
      "round times are kept out of the new process (`MADV_DONTFORK`), so that they add no "
      "copy-on-write fault of their own.")
    w("")
    for b in builds:
        w(f"### {b.label}: timed")
        w("")
        pairs = [(a, o) for a, o in PAIRS if b.has(a) and b.has(o)]
        w("| idle threads | " + " | ".join(NAMES[v] for v in b.variants) + " | "
          + " | ".join(f"{a} ÷ {o}" for a, o in pairs) + " |")
        w("|---|" + "---|" * (len(b.variants) + len(pairs)))
        for idle in sorted({r["idle_threads"] for r in b.fork}):
            times = [median([r["median_ns"] for r in select(b.fork, variant=v, idle_threads=idle)])
                     for v in b.variants]
            ratios = [fmt_spread(spread(paired(b.fork, "median_ns", a, o, idle_threads=idle)))
                      for a, o in pairs]
            w(f"| {idle} | " + " | ".join(fmt_ns(t) for t in times) + " | "
              + " | ".join(ratios) + " |")
        w("")
        w(f"### {b.label}: counts per fork + wait")
        w("")
        w("| idle threads | variant | instructions, parent | instructions, new process | "
          "system calls, both processes | minor faults, parent | minor faults, new process |")
        w("|---|---|---|---|---|---|---|")
        for idle in sorted({r["idle_threads"] for r in b.fork}):
            for v in b.variants:
                calls = b.fork_calls(v, idle)
                w(f"| {idle} | {NAMES[v]} | {b.parent_instructions(v, idle):.0f} | "
                  f"{b.child_instructions(v, idle):.0f} | "
                  f"{calls_text(calls, calls['forks']) if calls else 'n/a'} | "
                  f"{b.faults(v, idle, 'parent'):.2f} | {b.faults(v, idle, 'child'):.2f} |")
        w("")


def write_triples(w, builds, d0):
    sizes = d0["triple_sizes"]
    w("## fork + wait with triples recorded")
    w("")
    w(f"`bench/forkwait.c -r N` records N triples of empty handlers with `pthread_atfork` "
      f"before it forks; N = {', '.join(str(n) for n in sizes)}, {d0['triple_rounds']} "
      "rounds each after a warm-up. A fork + wait runs each triple's prepare and parent "
      "handler in the parent and its child handler in the new process, which the wait "
      f"covers. **Instructions per triple**: callgrind, at {d0['counted_triples']} triples "
      "less at none, parent and new process. **Timed per triple**: the slope of the median "
      "fork + wait over N, fitted per repetition; the ratio is taken per repetition, whose "
      "variants ran interleaved, and given as median and quartiles over repetitions.")
    w("")
    w("| build | ours | beside | instructions per triple, parent + new process: ours | "
      "beside | instructions ÷ | timed per triple: ours | beside | timed ÷ |")
    w("|---|---|---|---|---|---|---|---|---|")
    for b in builds:
        for ours, other in OURS:
            if not (select(b.d["triples"], variant=ours) and select(b.d["triples"], variant=other)):
                continue
            io, ib = b.triple_instructions(ours), b.triple_instructions(other)
            so, sb = b.triple_slopes(ours), b.triple_slopes(other)
            ratios = [so[r] / sb[r] for r in so if r in sb and sb[r] > 0]
            w(f"| {b.label} | {NAMES[ours]} | {NAMES[other]} | {io[0]:.1f} + {io[1]:.1f} | "
              f"{ib[0]:.1f} + {ib[1]:.1f} | {(io[0] + io[1]) / (ib[0] + ib[1]):.3f} | "
              f"{fmt_spread(spread(so.values()), 2)} ns | {fmt_spread(spread(sb.values()), 2)} ns "
              f"| {fmt_spread(spread(ratios))} |")
    w("")
    w("Instructions and time are given apart, since nothing makes them agree: a walk of "
      "our lists is a chain of dependent loads, one 64-byte (x86_64) or 32-byte (i386) "
      "block per node, where the C library walks an array; and the registry's memory, "
      "ours or the C library's, is in the page tables that every duplication copies.")
    w("")


def write_register(w, builds, d0):
    total = d0["register_total"]
    lo, hi = d0["registrations"]
    w("## Registration")
    w("")
    w(f"`bench/register.c`: {total} registrations per process, shared out among the "
      "registering threads (the first is the main thread, so 1 thread with no idle thread "
      "is a process with one thread), which start together from a spin. Handlers are "
      "empty; prepare-only registrations, or triples. **Timed throughput**: all the "
      "registrations over the time from the first start to the last end; the ratio is the "
      "median and quartiles, over the interleaved groups, of ours ÷ the C library's "
      "measured side by side. **Sleeps**: the registering threads' voluntary context "
      "switches during their registrations (`RUSAGE_THREAD`, untraced), per registration: "
      "a thread that waits for a lock in the kernel sleeps. **futex**: `strace -f -e "
      "trace=futex` (which stops threads at futex calls only) less a run with no "
      f"registration, median of {d0['futex_reps']} traced runs, calls per registration. "
      "**The allocator alone**: the C library's program with `-k block`, which allocates one "
      "registration's block per call, never freed, and registers nothing, run in the same "
      "interleaved groups as the prepare-only registrations: the most that a registry which "
      "allocates one block per registration, as this one must, could reach.")
    w("")
    w("### Counts with one thread")
    w("")
    w(f"Instructions: callgrind inside the registering function, {hi} registrations less "
      f"{lo}, per registration. System calls: `strace -f -c`, 1,000 registrations less none. "
      "Faults: `RUSAGE_SELF` around the timed registrations, per 1,000.")
    w("")
    w("| build | kind | idle threads | " + " | ".join(
        f"{NAMES[v]}: instructions" for v in builds[0].reg_variants)
      + " | system calls per 1,000 | faults per 1,000: " + ", ".join(
        builds[0].reg_variants) + " |")
    w("|---|---|---|" + "---|" * (len(builds[0].reg_variants) + 2))
    for b in builds:
        sc = b.sc.get("register", [])
        for kind in ["prepare", "triple"]:
            for idle in sorted({r["idle_threads"] for r in b.d["register"]}):
                cells = []
                for v in builds[0].reg_variants:
                    cells.append(f"{b.register_instructions(v, kind, idle):.0f}"
                                 if v in b.reg_variants else "n/a")
                calls = [f"{v}: {calls_text(first(sc, variant=v, kind=kind, idle_threads=idle))}"
                         for v in b.reg_variants]
                faults = []
                for v in builds[0].reg_variants:
                    rs = select(b.d["register"], variant=v, kind=kind, idle_threads=idle,
                                registrants=1)
                    faults.append(f"{median([r['minflt'] * 1000 / r['total'] for r in rs]):.1f}"
                                  if rs else "n/a")
                w(f"| {b.label} | {kind} | {idle} | " + " | ".join(cells) + " | "
                  + "; ".join(calls) + " | " + ", ".join(faults) + " |")
    w("")
    w("### Throughput from 1 to 8 threads")
    w("")
    for b in builds:
        pairs = [(a, o) for a, o in OURS if a in b.reg_variants and o in b.reg_variants]
        w(f"#### {b.label}")
        w("")
        w("| kind | idle threads | threads | " + " | ".join(
            f"{NAMES[v]}: per s" for v in b.reg_variants) + " | " + " | ".join(
            f"{a} ÷ {o}, timed" for a, o in pairs) + " | sleeps per 1,000: " + ", ".join(
            b.reg_variants) + " |")
        w("|---|---|---|" + "---|" * (len(b.reg_variants) + len(pairs) + 1))
        for kind in ["prepare", "triple"]:
            for idle in sorted({r["idle_threads"] for r in b.d["register"]}):
                for t in sorted({r["registrants"] for r in b.d["register"]}):
                    rate = [median([r["per_second"] for r in select(
                        b.d["register"], variant=v, kind=kind, idle_threads=idle,
                        registrants=t)]) for v in b.reg_variants]
                    ratios = [fmt_spread(b.throughput_ratio(a, o, kind, idle, t), 2)
                              for a, o in pairs]
                    sleeps = [f"{b.sleeps(v, kind, idle, t) * 1000:.1f}" for v in b.reg_variants]
                    w(f"| {kind} | {idle} | {t} | "
                      + " | ".join(f"{x / 1e6:.2f} M" for x in rate) + " | "
                      + " | ".join(ratios) + " | " + ", ".join(sleeps) + " |")
        w("")
    w("### futex calls under contention")
    w("")
    w("Per 1,000 registrations, wakes / waits, no idle thread.")
    w("")
    w("| build | kind | threads | " + " | ".join(NAMES[v] for v in builds[0].reg_variants)
      + " |")
    w("|---|---|---|" + "---|" * len(builds[0].reg_variants))
    for b in builds:
        for kind in ["prepare", "triple"]:
            for t in sorted({r["registrants"] for r in b.sc.get("futex", [])}):
                cells = []
                for v in builds[0].reg_variants:
                    wakes, waits = b.futex(v, kind, t)
                    cells.append("n/a" if math.isnan(wakes)
                                 else f"{wakes * 1000:.1f} / {waits * 1000:.1f}")
                w(f"| {b.label} | {kind} | {t} | " + " | ".join(cells) + " |")
    w("")


def write_forkreg(w, builds, d0):
    w("## Forks from 4 threads while 2 register")
    w("")
    w(f"`bench/forkreg.c`: for {d0['forkreg_ms']} ms, 4 threads fork and wait while 2 "
      "threads each record a prepare handler and sleep half a millisecond, over and over. "
      "Timed: forks per second, the median over processes; the ratio is the median and "
      "quartiles, over the interleaved groups, of the two side by side.")
    w("")
    w("A run that hangs (reported by the program's own alarm) or crashes is counted and "
      "left out of the figures; the last column gives those, per variant, out of the runs.")
    w("")
    w("| build | " + " | ".join(NAMES[v] for v in builds[0].reg_variants) + " | "
      + " | ".join(f"{a} ÷ {o}, timed" for a, o in OURS) + " | runs that hung or failed |")
    w("|---|" + "---|" * (len(builds[0].reg_variants) + len(OURS) + 1))
    for b in builds:
        every = b.d["forkreg"]
        runs = [r for r in every if "failed" not in r]
        failed = []
        for v in builds[0].reg_variants:
            bad = [r["failed"] for r in every if r["variant"] == v and "failed" in r]
            if bad:
                failed.append(f"{v}: {len(bad)} of {len(select(every, variant=v))} "
                              f"({', '.join(sorted(set(bad)))})")
        rates = [median([r["forks_per_s"] for r in select(runs, variant=v)])
                 for v in builds[0].reg_variants]
        ratios = [fmt_spread(spread(paired(runs, "forks_per_s", a, o)))
                  if select(runs, variant=a) and select(runs, variant=o) else "n/a"
                  for a, o in OURS]
        w(f"| {b.label} | " + " | ".join("n/a" if math.isnan(x) else f"{x:.0f}" for x in rates)
          + " | " + " | ".join(ratios) + " | " + ("; ".join(failed) or "none") + " |")
    w("")


def short_name(name):
    """A profile's "function (object)", shortened for a table."""
    function, _, obj = name.partition(" (")
    obj = obj.rstrip(")")
    function = function.replace("(anonymous namespace)::", "")
    if "(" in function:
        function = function[:function.index("(")]
    if obj.startswith("libptfork"):
        obj = "ours"
    elif obj.startswith("ld-"):
        obj = "loader"
    elif obj.startswith("libc.so") or obj.startswith("ld-musl"):
        obj = "C library"
    elif obj.startswith("bench_"):
        obj = "program"
    if function == "unnamed":
        return f"functions without a symbol ({obj})"
    return f"`{function}`" + (f" ({obj})" if obj else "")


def write_profiles(w, builds):
    if not any(b.ic.get("profiles") for b in builds):
        return
    w("## Where the instructions go")
    w("")
    w("Per registration (triples, one thread) and per fork + wait (one thread, nothing "
      "recorded, the parent), by function: callgrind's self counts, inlined code included, "
      "from the same two runs as the totals above, whose difference they are. A function's "
      "inlined parts that callgrind files under a header are listed on their own, without "
      "an object. The largest first; the rest summed.")
    w("")
    w("| build | what | variant | instructions | where |")
    w("|---|---|---|---|---|")
    for b in builds:
        for e in b.ic.get("profiles", []):
            merged = {}
            for n, c in e["functions"].items():
                # Functions the object has no symbol for, by address.
                key = "unnamed (" + n.partition(" (")[2] if n.startswith("0x") else n
                merged[key] = merged.get(key, 0) + c
            parts = sorted(((n, c) for n, c in merged.items() if round(c) != 0),
                           key=lambda x: -x[1])
            total = sum(c for _, c in parts)
            shown = [(n, c) for n, c in parts if c >= 0.03 * total][:8]
            rest = total - sum(c for _, c in shown)
            where = ", ".join(f"{short_name(n)} {c:.0f}" for n, c in shown)
            if round(rest) != 0:
                where += f", other {rest:.0f}"
            what = "registration" if e["program"] == "register" else "fork + wait, parent"
            w(f"| {b.label} | {what} | {NAMES[e['variant']]} | {total:.0f} | {where} |")
    w("")


# --- Google Benchmark, in one process ---------------------------------------------------

def iterations(path):
    """run_name -> every repetition's entry."""
    out = {}
    for b in load(path)["benchmarks"]:
        if b.get("run_type") == "iteration":
            out.setdefault(b["run_name"], []).append(b)
    return out


def ns(entry):
    return entry["real_time"] * UNIT_NS[entry["time_unit"]]


def per_process(d, pattern, key):
    values = []
    for path in sorted(glob.glob(os.path.join(d, pattern))):
        for b in load(path)["benchmarks"]:
            if key in b:
                values.append(b[key])
    return median(values), len(values)


def gb_report(results, preset):
    d = os.path.join(results, preset)
    r = {}
    pair = iterations(os.path.join(d, "fork-pair.json"))["fork/pair_ours_vs_bare/0/manual_time"]
    r["reps"] = len(pair)
    r["pair"] = (median([e["ours_ns"] for e in pair]), median([e["bare_ns"] for e in pair]),
                 spread([e["ratio"] for e in pair]))
    wrapper = iterations(os.path.join(d, "wrapper.json"))
    sizes = [0, 1, 16, 256, 4096]
    r["wrapper"] = [median([ns(e) for e in wrapper[f"wrapper_fork/{n}"]]) for n in sizes]
    r["wrapper_slope"] = slope(sizes, r["wrapper"])
    r["register"] = []
    for n in SAMPLED_N:
        ours, runs = per_process(d, "register.*.json", f"ours_ns@{n}")
        libc, _ = per_process(d, "register.*.json", f"libc_ns@{n}")
        r["register"].append((n, ours, libc))
    r["register_runs"] = runs
    shared = iterations(os.path.join(d, "shared-fork.json"))[
        "shared_fork/pair_ours_vs_libc/manual_time"]
    r["shared_pair"] = (median([e["ours_ns"] for e in shared]),
                        median([e["libc_ns"] for e in shared]),
                        spread([e["ratio"] for e in shared]))
    keep = iterations(os.path.join(d, "keep.json"))
    r["keep"] = [median([ns(e) for e in keep[f"keep/{case}/iterations:20000"]])
                 for case in ("main_program", "one_object", "two_objects_alternately")]
    r["heap_ours"], r["heap_runs"] = per_process(d, "heap-ours.*.json", "bytes_per_triple")
    r["heap_libc"], _ = per_process(d, "heap-libc.*.json", "bytes_per_triple")
    return r


def write_gb(w, results):
    w("## In one process (Google Benchmark, the GNU C library)")
    w("")
    w("`bench/bench_fork.cpp` links the unit and the port themselves: \"ours\" is this "
      "library's `fork` and `pthread_atfork`, \"bare\" the C library's `__fork` with both "
      "registries empty, and \"C library\" its `__register_atfork`. Timed; a ratio is the "
      "median and quartiles over repetitions of the two measured alternately in one "
      "process. Registration at n and heap: medians over separate processes (each "
      "registration figure is itself the median of the 32 registrations from n on).")
    w("")
    reports = {}
    for preset, arch in GB_ARCHES:
        if not os.path.exists(os.path.join(results, preset, "fork-pair.json")):
            continue
        r = reports[arch] = gb_report(results, preset)
        ours0, bare0, ratio0 = r["pair"]
        w(f"### {arch}")
        w("")
        w("| measure | ours | C library or bare | ours ÷ other, timed |")
        w("|---|---|---|---|")
        w(f"| fork + wait, nothing recorded, alternating with bare `__fork` | {fmt_ns(ours0)} | "
          f"{fmt_ns(bare0)} (bare) | {fmt_spread(ratio0, 4)} |")
        w(f"| wrapper alone, no duplication (the scripted platform, which reports other "
          f"threads: signals held back and given back, two `pthread_sigmask` calls): fork "
          f"with 0 / 4096 triples | {fmt_ns(r['wrapper'][0])} / "
          f"{fmt_ns(r['wrapper'][-1])} | | |")
        w(f"| wrapper alone: per handler call | {r['wrapper_slope'] / 2:.2f} ns | | |")
        for n, o, c in r["register"]:
            w(f"| one triple registration at n = {n} | {fmt_ns(o)} | {fmt_ns(c)} | {o / c:.2f} |")
        w(f"| heap bytes per recorded triple (10 000 triples) | {r['heap_ours']:.1f} | "
          f"{r['heap_libc']:.1f} | {r['heap_ours'] / r['heap_libc']:.2f} |")
        so, sc, sr = r["shared_pair"]
        km, k1, k2 = r["keep"]
        w(f"| the shared library linked: fork + wait, nothing recorded, alternating with the "
          f"C library's own `fork` | {fmt_ns(so)} | {fmt_ns(sc)} | {fmt_spread(sr, 4)} |")
        w(f"| the shared library: one prepare-only registration, handler in the main program "
          f"| {fmt_ns(km)} | | |")
        w(f"| the same, handler in a shared object (made permanent once) | {fmt_ns(k1)} | | |")
        w(f"| the same, handlers alternately in two shared objects (each registration "
          f"reopens one) | {fmt_ns(k2)} | | |")
        w("")
        w(f"Repetitions: {r['reps']}; registration and heap over {r['register_runs']} and "
          f"{r['heap_runs']} processes. The timer reads in steps of about 10 ns here, so the "
          "registration rows are coarse; the separate programs' instruction counts are the "
          "exact figures.")
        w("")
    return reports


def plot(docs, results, builds, reports):
    fork_dat = os.path.join(results, "fork.dat")
    reg_dat = os.path.join(results, "register.dat")
    glibc = [b for b in builds if b.libc == "glibc"]
    sizes = sorted({r["triples"] for r in glibc[0].d["triples"]}) if glibc else []
    with open(fork_dat, "w") as f:
        for n in sizes:
            row = [str(max(n, 0.5))]
            for b in glibc:
                for v in ("preload", "libc"):
                    row.append(f"{median([r['median_ns'] for r in select(b.d['triples'], variant=v, triples=n)]) / 1e3:.3f}")
            f.write(" ".join(row) + "\n")
    with open(reg_dat, "w") as f:
        for i, n in enumerate(SAMPLED_N):
            row = [str(max(n, 0.5))]
            for _, arch in GB_ARCHES:
                if arch in reports:
                    _, ours, libc = reports[arch]["register"][i]
                    row += [f"{ours:.1f}", f"{libc:.1f}"]
            f.write(" ".join(row) + "\n")
    script = f"""
set terminal png size 900,540 noenhanced
set grid
set key left top
set logscale x 2
set output '{os.path.join(docs, "bench-fork.png")}'
set title 'fork + wait of a separate program against recorded triples (timed, medians)'
set xlabel 'recorded triples (0 drawn at 0.5)'
set ylabel 'microseconds'
plot '{fork_dat}' using 1:2 with linespoints title 'ptfork preloaded, x86_64', \\
     '' using 1:3 with linespoints title 'C library alone, x86_64', \\
     '' using 1:4 with linespoints title 'ptfork preloaded, i386', \\
     '' using 1:5 with linespoints title 'C library alone, i386'
set output '{os.path.join(docs, "bench-register.png")}'
set title 'one registration against triples already recorded (timed, medians)'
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
    builds = load_builds(results)
    if not builds:
        sys.exit("bench_report: no separate programs' results")
    d0 = builds[0].d
    os.makedirs(docs, exist_ok=True)

    def read(name):
        path = os.path.join(results, name)
        return open(path).read().strip() if os.path.exists(path) else "unknown"

    lines = []
    w = lines.append
    w("# Benchmarks")
    w("")
    w("Regenerated by `scripts/bench.sh` from the JSON of the plain programs run by "
      "`scripts/bench_procs.py` and of the Google Benchmark suites; do not edit.")
    w("")
    w(f"Machine: {read('cpu.txt')}, {os.cpu_count()} CPUs, {read('uname.txt')}; "
      f"{read('libc.txt').replace(chr(10), ', ')}. Timings on this shared machine are noisy: "
      "every timed figure is a median, and every timed comparison is a ratio of two figures "
      "measured side by side (interleaved in one run, or alternating in one process), "
      "given as its median with its quartiles, \"median (lower to upper quartile)\", over "
      "the groups or repetitions. Beside them are counts that do not depend on the load: "
      "instructions from callgrind, system calls from strace, faults from `getrusage`. "
      "Nothing here is a test: no test asserts a time.")
    w("")
    w("Small plain C programs (`bench/forkwait.c`, `bench/register.c`, `bench/forkreg.c`), "
      "built without the library, call the standard `fork` and `pthread_atfork`, as a "
      "user's program does. Each runs as: " + "; ".join(
          f"**{v}**, {NAMES[v]}" for v in NAMES) + ". (The archive in a dynamic program is "
      "the GNU C library's alone: for musl the archive carries musl's own fork object, and "
      "goes into fully static programs.) The variants run interleaved, process after "
      "process, in an order that rotates from group to group.")
    w("")
    w("## The goals")
    w("")
    w("| goal | build | figures | result |")
    w("|---|---|---|---|")
    for goal, label, figures, ok in goals(builds):
        w(f"| {goal} | {label} | {figures} | {'met' if ok else 'not met'} |")
    w("")
    w("The goals are set for x86_64; i386 is held to the same figures and reported beside "
      "it. Instructions are callgrind's, per round; throughput is timed, the median "
      "(quartiles) of ours ÷ the C library's over interleaved groups, no idle thread; "
      "futex wakes are counted under strace; faults per fork are each a mean over a page "
      "of stack offsets, and \"no more faults\" means no more than the other's by 0.1: "
      "one fault more at one offset in sixteen is 0.06, at two 0.12. The issue asks for "
      "the same faults; fewer are shown as they are.")
    w("")
    write_fork(w, builds, d0)
    write_triples(w, builds, d0)
    write_register(w, builds, d0)
    write_forkreg(w, builds, d0)
    write_profiles(w, builds)
    reports = write_gb(w, results)
    plot(docs, results, builds, reports)
    w("## Where the figures come from")
    w("")
    w("- **Instructions, parent.** callgrind counts inside the program's own forking or "
      "registering function alone (`--toggle-collect`), in two runs that differ only in "
      "the rounds counted; the difference, per round, leaves out lazy binding and every "
      "one-time set-up.")
    w("- **Instructions, new process.** callgrind's counts in a new process start from "
      "its parent's, so a total there would include every earlier round of the parent. "
      "The counters are zeroed at the entry to the C library's `_Fork` "
      "(`--zero-before=_Fork`), which every variant's fork reaches, so the new process's "
      "figure runs from a few instructions before the duplication to its exit. It exits "
      "through a pointer to `_exit` that the loader filled in at start-up: a call through "
      "the procedure linkage table would bind `_exit` lazily in every new process, since "
      "the parent never calls it, some 680 instructions of the loader's symbol lookup, "
      "more with more objects loaded, which would hide what fork itself costs there.")
    w("- **fork with nothing recorded.** The GNU C library's shared library, preloaded or "
      "linked (`fork@PTFORK_1` and the C-library-versioned name are one function), checks "
      "the C library's one-thread flag and whether anything was ever recorded; with one "
      "thread and nothing recorded it reaches the C library's fork by a tail call, so that "
      "after the duplication neither process runs an instruction of ours (the new-process "
      "column). The archive's fork runs its phases over empty lists. No fork takes a lock, "
      "with one thread or more. Where another thread may exist, fork holds signals back "
      "from before the duplication until the new process has recovered (the "
      "`rt_sigprocmask` calls in the counts, the archive's too), so that no signal handler "
      "in the new process waits for a thread that is gone. musl's builds: see the table "
      "of where the instructions go.")
    w("- **Registration.** The handlers' code is kept mapped, one allocation per call, and "
      "three insertions under the registry lock; no signal-mask call (the counts of system "
      "calls per 1,000 registrations include the first registration's one-time set-up). "
      "Under contention a waiter tries again at pauses that double from 32 `pause` "
      "instructions, which lets the holder take the lock again for its next registration "
      "with its cache lines still its own; only then does it mark the lock and sleep in "
      "`futex`, and only a release that finds the lock marked makes a `futex` wake: the "
      "sleeps and futex columns count exactly that. The C library appends to an array "
      "under its own lock, and allocates only when the array grows: from 2 threads its "
      "lock lets one thread run while the other sleeps, so its throughput stays its "
      "single-thread rate, while ours cannot pass what the allocator alone reaches from "
      "2 threads (in the goals).")
    w("- **Heap.** Our block is three nodes of two pointers: 48 bytes on x86_64, which the "
      "allocator keeps as a 64-byte chunk, and 24 bytes on i386, a 32-byte chunk. The C "
      "library keeps a 40-byte (x86_64) or 24-byte (i386) entry per triple in an array "
      "that grows by half.")
    w("- **musl.** The shared library is preloaded or linked into a dynamic musl program; "
      "the archive goes into a fully static one, beside the same program static with musl "
      "alone.")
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
