#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark JSON of scripts/bench.sh into docs/benchmarks.md (from
the template bench/report.md), the README's costs (bench/readme.md, between
its markers) and two plots (bench/plots.gp).

Usage: bench_report.py RESULTS_DIR DOCS_DIR [README]

Every comparison is a ratio of two figures measured side by side; a ratio is
written as the median of those ratios with their quartiles. Nothing here
depends on anything but the results: two runs over the same results write
the same files.
"""
import glob
import json
import math
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_procs as bp  # noqa: E402

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
BUILDS = [tuple(p) for p in bp.S["preset"]]
NAMES = {v: d["label"] for v, d in bp.VARIANTS.items()}
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Ours against what it stands beside.
PAIRS = [("preload", "libc"), ("preload", "empty"), ("linked", "libc"), ("archive", "libc"),
         ("static", "static_libc"), ("empty", "libc")]
OURS = [("preload", "libc"), ("archive", "libc"), ("static", "static_libc")]
# The side-by-side rows: (idle threads, ours, control), each build that has both.
SIDE = [(0, "preload", "libc"), (0, "linked", "preload"), (3, "preload", "empty"),
        (3, "preload", "libc"), (0, "static", "static_libc"), (3, "static", "static_libc")]
START = [("archive", "libc"), ("static", "static_libc")]

# The goals, one per row: what, the C library it holds for, the check and its
# bounds (the checks are below, by name).
GOALS = [
    ("Preloaded triple registration, one thread: at most 400 instructions", "glibc",
     "registration", dict(instructions=400)),
    ("Prepare-only registrations from {t} threads, preloaded: timed throughput at least 0.9 of "
     "the C library's, futex wakes at most 1% of registrations", "glibc", "contention",
     dict(threads=[2, 4, 8], ratio=0.9, wakes=0.01)),
    ("fork + wait linked with -lptfork (fork@PTFORK_1), one thread, nothing recorded: parent "
     "instructions within 20 of preloaded, no more faults", "glibc", "fork",
     dict(idle=0, ours="linked", control="preload", ratio=None, instructions=20, faults=0.1)),
    ("Threaded fork + wait (three idle threads), preloaded, against an empty preloaded object: "
     "timed within 1.01, at most 40 parent instructions over it, faults within one in each "
     "process", "glibc", "fork",
     dict(idle=3, ours="preload", control="empty", ratio=1.01, instructions=40, faults=1.0)),
    ("musl: fork + wait with the shared library, one thread, nothing recorded: at most 150 "
     "parent instructions over musl alone", "musl", "fork",
     dict(idle=0, ours="preload", control="libc", ratio=None, instructions=150, faults=None)),
    ("musl: fork + wait, {ours}, {idle} idle threads: timed within 1.02 of musl alone, the same "
     "faults in each process", "musl", "fork",
     dict(idle=[0, 3], ours=["preload", "static"], control=None, ratio=1.02, instructions=None,
          faults=0.1)),
    ("A program with the archive that never forks ({ours} against {control}): the same "
     "mappings, system calls and faults, start-up timed within 1.01", "any", "start",
     dict(ratio=1.01)),
]
CONTROL = {"preload": "libc", "static": "static_libc", "archive": "libc"}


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


def calls_text(entry, per=1):
    if entry is None or "calls" not in entry:
        return "n/a"
    if not entry["calls"]:
        return "0"
    names = ", ".join(f"{n} {c / per:g}" for n, c in sorted(entry["calls"].items()))
    return f"{entry['total'] / per:g} ({names})"


def table(header, rows):
    """A Markdown table."""
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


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

    def fork_entry(self, v, idle):
        return first(self.ic.get("fork", []), variant=v, idle_threads=idle) or {}

    def parent_instructions(self, v, idle):
        return self.fork_entry(v, idle).get("parent_per_fork", float("nan"))

    def child_instructions(self, v, idle):
        return self.fork_entry(v, idle).get("new_process", float("nan"))

    def register_instructions(self, v, kind, idle):
        e = first(self.ic.get("register", []), variant=v, kind=kind, idle_threads=idle)
        return e["per_registration"] if e else float("nan")

    def faults(self, v, idle, side):
        """Per environment size the median over repetitions, then the mean over sizes."""
        runs = select(self.d.get("faults", self.fork), variant=v, idle_threads=idle)
        sizes = sorted({r["env_bytes"] for r in runs})
        values = [median([r[f"{side}_minflt"] for r in select(runs, env_bytes=s)])
                  for s in sizes]
        return statistics.fmean(values) if values else float("nan")

    def fork_calls(self, v, idle):
        return first(self.sc.get("fork", []), variant=v, idle_threads=idle)

    def fork_ratio(self, v, other, idle):
        return spread(paired(self.fork, "median_ns", v, other, idle_threads=idle))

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

    def triple_ratio(self, ours, other):
        so, sb = self.triple_slopes(ours), self.triple_slopes(other)
        return spread([so[r] / sb[r] for r in so if r in sb and sb[r] > 0])

    def triple_instructions(self, v):
        """Instructions per recorded triple: (parent, new process)."""
        e = first(self.ic.get("triples", []), variant=v)
        if e is None:
            return float("nan"), float("nan")
        n = e["triples"]
        return ((e["parent_per_fork"] - self.parent_instructions(v, 0)) / n,
                (e["new_process"] - self.child_instructions(v, 0)) / n)

    def start_counts(self, v):
        return first(self.d.get("start_counts", []), variant=v)

    def start_time(self, v):
        return median([r["median_ns"] for r in select(self.d.get("start", []), variant=v)])

    def start_faults(self, v):
        return median([r["minflt"] for r in select(self.d.get("start", []), variant=v)])

    def start_ratio(self, v, other):
        return spread(paired(self.d.get("start", []), "median_ns", v, other))


def load_builds(results):
    out = []
    for preset, arch, libc in BUILDS:
        path = os.path.join(results, preset, "procs.json")
        if os.path.exists(path):
            out.append(Build(preset, arch, libc, load(path)))
    return out


def find(builds, arch, libc):
    return next((b for b in builds if b.arch == arch and b.libc == libc), None)


# --- the goals ----------------------------------------------------------------------

def goal_registration(b, bounds):
    ins = b.register_instructions("preload", "triple", 0)
    libc = b.register_instructions("libc", "triple", 0)
    yield {}, f"{ins:.0f} instructions (the C library's: {libc:.0f})", ins <= bounds["instructions"]


def goal_contention(b, bounds):
    for t in bounds["threads"]:
        s = b.throughput_ratio("preload", "libc", "prepare", 0, t)
        floor = b.throughput_ratio("block", "libc", "prepare", 0, t)
        wakes, _ = b.futex("preload", "prepare", t)
        libc_wakes, _ = b.futex("libc", "prepare", t)
        yield (dict(t=t), f"throughput ÷ C library's {fmt_spread(s, 2)}; futex wakes "
               f"{wakes * 100:.2f}% of registrations (the C library's {libc_wakes * 100:.2f}%); "
               f"the allocator alone, one block per registration and no registry: "
               f"{fmt_spread(floor, 2)}", s[0] >= bounds["ratio"] and wakes <= bounds["wakes"])


def fork_figures(b, idle, ours, control):
    """The side-by-side figures of one fork comparison, as text and as values."""
    ratio = b.fork_ratio(ours, control, idle)
    ip, cp = b.parent_instructions(ours, idle), b.parent_instructions(control, idle)
    ic, cc = b.child_instructions(ours, idle), b.child_instructions(control, idle)
    fp = (b.faults(ours, idle, "parent"), b.faults(control, idle, "parent"))
    fc = (b.faults(ours, idle, "child"), b.faults(control, idle, "child"))
    calls = [b.fork_calls(v, idle) for v in (ours, control)]
    sc = [c["total"] / c["forks"] if c else float("nan") for c in calls]
    return dict(ratio=ratio, parent=(ip, cp), child=(ic, cc), faults_parent=fp,
                faults_child=fc, calls=sc)


def against(pair, digits=0):
    """"a against b (a - b)", the difference that of the figures as shown."""
    a, b = (round(x, digits) for x in pair)
    return f"{a:.{digits}f} against {b:.{digits}f} ({round(a - b, digits) + 0.0:+.{digits}f})"


def goal_fork(b, bounds):
    idles = bounds["idle"] if isinstance(bounds["idle"], list) else [bounds["idle"]]
    ourses = bounds["ours"] if isinstance(bounds["ours"], list) else [bounds["ours"]]
    for idle in idles:
        for ours in ourses:
            control = bounds["control"] or CONTROL[ours]
            if not (b.has(ours) and b.has(control)):
                continue
            f = fork_figures(b, idle, ours, control)
            text, ok = [], True
            if bounds["ratio"] is not None:
                text.append(f"timed {fmt_spread(f['ratio'])}")
                ok &= f["ratio"][0] <= bounds["ratio"]
            if bounds["instructions"] is not None:
                text.append(f"parent instructions {against(f['parent'])}")
                ok &= f["parent"][0] - f["parent"][1] <= bounds["instructions"]
            if bounds["faults"] is not None:
                text.append(f"faults, parent {against(f['faults_parent'], 2)}, new process "
                            f"{against(f['faults_child'], 2)}")
                ok &= all(x - y <= bounds["faults"] for x, y in
                          (f["faults_parent"], f["faults_child"]))
            yield dict(idle=idle, ours=NAMES[ours]), "; ".join(text), ok


def goal_start(b, bounds):
    for ours, control in START:
        o, c = b.start_counts(ours), b.start_counts(control)
        if not (o and c):
            continue
        ratio = b.start_ratio(ours, control)
        fo, fc = b.start_faults(ours), b.start_faults(control)
        same = (o["mappings"] == c["mappings"] and o.get("total") == c.get("total")
                and fo <= fc + 0.1)
        yield (dict(ours=NAMES[ours], control=NAMES[control]),
               f"timed {fmt_spread(ratio)}; mappings {o['mappings']} against {c['mappings']}, "
               f"system calls {o.get('total', 'n/a')} against {c.get('total', 'n/a')}, faults "
               f"{fo:.0f} against {fc:.0f}", same and ratio[0] <= bounds["ratio"])


def goals(builds):
    rows = []
    for text, libc, check, bounds in GOALS:
        for b in builds:
            if libc not in ("any", b.libc):
                continue
            for fill, figures, ok in globals()["goal_" + check](b, bounds):
                rows.append((text.format(**fill), b.label, figures, "met" if ok else "not met"))
    return table(["goal", "build", "figures", "result"], rows)


# --- the separate programs' sections --------------------------------------------------

def fork_tables(builds):
    out = []
    for b in builds:
        pairs = [(a, o) for a, o in PAIRS if b.has(a) and b.has(o)]
        idles = sorted({r["idle_threads"] for r in b.fork})
        rows = []
        for idle in idles:
            times = [median([r["median_ns"] for r in select(b.fork, variant=v, idle_threads=idle)])
                     for v in b.variants]
            rows.append([idle] + [fmt_ns(t) for t in times]
                        + [fmt_spread(b.fork_ratio(a, o, idle)) for a, o in pairs])
        out.append(f"### {b.label}: timed\n\n" + table(
            ["idle threads"] + [NAMES[v] for v in b.variants] + [f"{a} ÷ {o}" for a, o in pairs],
            rows))
        rows = []
        for idle in idles:
            for v in b.variants:
                calls = b.fork_calls(v, idle)
                rows.append([idle, NAMES[v], f"{b.parent_instructions(v, idle):.0f}",
                             f"{b.child_instructions(v, idle):.0f}",
                             calls_text(calls, calls["forks"]) if calls else "n/a",
                             f"{b.faults(v, idle, 'parent'):.2f}",
                             f"{b.faults(v, idle, 'child'):.2f}"])
        out.append(f"### {b.label}: counts per fork + wait\n\n" + table(
            ["idle threads", "variant", "instructions, parent",
             "instructions, new process (the forking thread)", "system calls, both processes",
             "minor faults, parent", "minor faults, new process"], rows))
    return "\n\n".join(out)


def side_by_side(builds):
    rows = []
    for b in builds:
        for idle, ours, control in SIDE:
            if not (b.has(ours) and b.has(control)):
                continue
            f = fork_figures(b, idle, ours, control)
            rows.append([b.label, idle, NAMES[ours], NAMES[control], fmt_spread(f["ratio"]),
                         against(f["parent"]), against(f["child"]), against(f["calls"]),
                         against(f["faults_parent"], 2), against(f["faults_child"], 2)])
    return table(["build", "idle threads", "ours", "control", "ours ÷ control, timed",
                  "instructions, parent", "instructions, new process", "system calls",
                  "faults, parent", "faults, new process"], rows)


def triples_table(builds):
    rows = []
    for b in builds:
        for ours, other in OURS:
            if not (select(b.d["triples"], variant=ours) and select(b.d["triples"], variant=other)):
                continue
            io, ib = b.triple_instructions(ours), b.triple_instructions(other)
            so, sb = b.triple_slopes(ours), b.triple_slopes(other)
            rows.append([b.label, NAMES[ours], NAMES[other], f"{io[0]:.1f} + {io[1]:.1f}",
                         f"{ib[0]:.1f} + {ib[1]:.1f}",
                         f"{(io[0] + io[1]) / (ib[0] + ib[1]):.3f}",
                         f"{fmt_spread(spread(so.values()), 2)} ns",
                         f"{fmt_spread(spread(sb.values()), 2)} ns",
                         fmt_spread(b.triple_ratio(ours, other))])
    return table(["build", "ours", "beside", "instructions per triple, parent + new process: "
                  "ours", "beside", "instructions ÷", "timed per triple: ours", "beside",
                  "timed ÷"], rows)


def register_counts(builds):
    names = builds[0].reg_variants
    rows = []
    for b in builds:
        sc = b.sc.get("register", [])
        for kind in bp.KINDS:
            for idle in sorted({r["idle_threads"] for r in b.d["register"]}):
                cells = [f"{b.register_instructions(v, kind, idle):.0f}"
                         if v in b.reg_variants else "n/a" for v in names]
                calls = [f"{v}: {calls_text(first(sc, variant=v, kind=kind, idle_threads=idle))}"
                         for v in b.reg_variants]
                faults = []
                for v in names:
                    rs = select(b.d["register"], variant=v, kind=kind, idle_threads=idle,
                                registrants=1)
                    faults.append(f"{median([r['minflt'] * 1000 / r['total'] for r in rs]):.1f}"
                                  if rs else "n/a")
                rows.append([b.label, kind, idle] + cells + ["; ".join(calls), ", ".join(faults)])
    return table(["build", "kind", "idle threads"] + [f"{NAMES[v]}: instructions" for v in names]
                 + ["system calls per 1,000", "faults per 1,000: " + ", ".join(names)], rows)


def throughput(builds):
    out = []
    for b in builds:
        pairs = [(a, o) for a, o in OURS if a in b.reg_variants and o in b.reg_variants]
        rows = []
        for kind in bp.KINDS:
            for idle in sorted({r["idle_threads"] for r in b.d["register"]}):
                for t in sorted({r["registrants"] for r in b.d["register"]}):
                    rate = [median([r["per_second"] for r in select(
                        b.d["register"], variant=v, kind=kind, idle_threads=idle,
                        registrants=t)]) for v in b.reg_variants]
                    rows.append([kind, idle, t] + [f"{x / 1e6:.2f} M" for x in rate]
                                + [fmt_spread(b.throughput_ratio(a, o, kind, idle, t), 2)
                                   for a, o in pairs]
                                + [", ".join(f"{b.sleeps(v, kind, idle, t) * 1000:.1f}"
                                             for v in b.reg_variants)])
        out.append(f"#### {b.label}\n\n" + table(
            ["kind", "idle threads", "threads"] + [f"{NAMES[v]}: per s" for v in b.reg_variants]
            + [f"{a} ÷ {o}, timed" for a, o in pairs]
            + ["sleeps per 1,000: " + ", ".join(b.reg_variants)], rows))
    return "\n\n".join(out)


def futex_table(builds):
    names = builds[0].reg_variants
    rows = []
    for b in builds:
        for kind in bp.KINDS:
            for t in sorted({r["registrants"] for r in b.sc.get("futex", [])}):
                cells = []
                for v in names:
                    wakes, waits = b.futex(v, kind, t)
                    cells.append("n/a" if math.isnan(wakes)
                                 else f"{wakes * 1000:.1f} / {waits * 1000:.1f}")
                rows.append([b.label, kind, t] + cells)
    return table(["build", "kind", "threads"] + [NAMES[v] for v in names], rows)


def forkreg_table(builds):
    names = builds[0].reg_variants
    rows = []
    for b in builds:
        every = b.d["forkreg"]
        runs = [r for r in every if "failed" not in r]
        failed = []
        for v in names:
            bad = [r["failed"] for r in every if r["variant"] == v and "failed" in r]
            if bad:
                failed.append(f"{v}: {len(bad)} of {len(select(every, variant=v))} "
                              f"({', '.join(sorted(set(bad)))})")
        rates = [median([r["forks_per_s"] for r in select(runs, variant=v)]) for v in names]
        ratios = [fmt_spread(spread(paired(runs, "forks_per_s", a, o)))
                  if select(runs, variant=a) and select(runs, variant=o) else "n/a"
                  for a, o in OURS]
        rows.append([b.label] + ["n/a" if math.isnan(x) else f"{x:.0f}" for x in rates]
                    + ratios + ["; ".join(failed) or "none"])
    return table(["build"] + [NAMES[v] for v in names] + [f"{a} ÷ {o}, timed" for a, o in OURS]
                 + ["runs that hung or failed"], rows)


def start_calls(o, c):
    """Ours / the control's system calls, and by name where they differ."""
    if "calls" not in o or "calls" not in c:
        return "n/a"
    differ = {n: o["calls"].get(n, 0) - c["calls"].get(n, 0)
              for n in set(o["calls"]) | set(c["calls"])}
    names = ", ".join(f"{n} {d:+d}" for n, d in sorted(differ.items()) if d)
    return f"{o['total']} / {c['total']}" + (f" ({names})" if names else "")


def start_table(builds):
    rows = []
    for b in builds:
        for ours, control in START:
            o, c = b.start_counts(ours), b.start_counts(control)
            if not (o and c):
                continue
            rows.append([b.label, NAMES[ours], NAMES[control], fmt_spread(b.start_ratio(ours,
                                                                                       control)),
                         f"{fmt_ns(b.start_time(ours))} / {fmt_ns(b.start_time(control))}",
                         f"{o['mappings']} / {c['mappings']}",
                         start_calls(o, c),
                         f"{b.start_faults(ours):.0f} / {b.start_faults(control):.0f}",
                         f"{o.get('instructions', 'n/a')} / {c.get('instructions', 'n/a')}",
                         f"{o['text']} / {c['text']}", f"{o['bss']} / {c['bss']}"])
    return table(["build", "ours", "control", "start-up, ours ÷ control, timed",
                  "start-up, timed: ours / control", "mappings", "system calls", "faults",
                  "instructions", "text", "bss"], rows)


def short_name(name):
    """A profile's "function (object)", shortened for a table."""
    function, _, obj = name.partition(" (")
    obj = obj.rstrip(")")
    function = function.replace("(anonymous namespace)::", "").split("@")[0]
    if "(" in function:
        function = function[:function.index("(")]
    for prefix, short in (("libptfork", "ours"), ("ld-linux", "loader"), ("libc.so", "C library"),
                          ("ld-musl", "C library"), ("bench_", "program")):
        if obj.startswith(prefix):
            obj = short
    if function.startswith("0x"):
        return f"functions without a symbol ({obj})"
    return f"`{function}`" + (f" ({obj})" if obj else "")


# Where the instructions go: (counts, which, the variants shown).
PROFILED = [("register", dict(kind="triple", idle_threads=0), ["libc", "preload", "static"]),
            ("fork", dict(idle_threads=0), ["libc", "preload", "linked", "static_libc", "static"]),
            ("fork", dict(idle_threads=3), ["empty", "preload"])]


def profiles_table(builds):
    rows = []
    for b in builds:
        for counts, where, variants in PROFILED:
            for variant in variants:
                e = first(b.ic.get(counts, []), variant=variant, **where)
                if e is None or "functions" not in e:
                    continue
                merged = {}
                for n, c in e["functions"].items():
                    merged[short_name(n)] = merged.get(short_name(n), 0) + c
                parts = sorted(((n, c) for n, c in merged.items() if round(c) != 0),
                               key=lambda x: (-x[1], x[0]))
                total = sum(c for _, c in parts)
                shown = [(n, c) for n, c in parts if c >= 0.03 * total][:8]
                rest = total - sum(c for _, c in shown)
                text = ", ".join(f"{n} {c:.0f}" for n, c in shown)
                if round(rest) != 0:
                    text += f", other {rest:.0f}"
                what = ("registration" if counts == "register"
                        else f"fork + wait, parent, {where['idle_threads']} idle threads")
                rows.append([b.label, what, NAMES[variant], f"{total:.0f}", text])
    return table(["build", "what", "variant", "instructions", "where"], rows)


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


def per_process(d, pattern):
    """counter -> its values, one per process."""
    values = {}
    for path in sorted(glob.glob(os.path.join(d, pattern))):
        for b in load(path)["benchmarks"]:
            for k, v in b.items():
                if isinstance(v, (int, float)):
                    values.setdefault(k, []).append(v)
    return values


def gb_report(results, preset):
    d = os.path.join(results, preset)
    r = {}
    pair = iterations(os.path.join(d, "fork-pair.json"))["fork/pair_ours_vs_bare/0/manual_time"]
    r["reps"] = len(pair)
    r["pair"] = (median([e["ours_ns"] for e in pair]), median([e["bare_ns"] for e in pair]),
                 spread([e["ratio"] for e in pair]))
    wrapper = iterations(os.path.join(d, "wrapper.json"))
    sizes = sorted(int(name.split("/")[1]) for name in wrapper)
    r["wrapper"] = [median([ns(e) for e in wrapper[f"wrapper_fork/{n}"]]) for n in sizes]
    r["wrapper_slope"] = slope(sizes, r["wrapper"])
    reg = per_process(d, "register.*.json")
    ns_at = sorted(int(k.split("@")[1]) for k in reg if k.startswith("ours_ns@"))
    r["register"] = [(n, spread(reg[f"ours_ns@{n}"]), spread(reg[f"libc_ns@{n}"])) for n in ns_at]
    r["register_runs"] = len(reg.get("ours_ns@0", []))
    shared = iterations(os.path.join(d, "shared-fork.json"))[
        "shared_fork/pair_ours_vs_libc/manual_time"]
    r["shared_pair"] = (median([e["ours_ns"] for e in shared]),
                        median([e["libc_ns"] for e in shared]),
                        spread([e["ratio"] for e in shared]))
    keep = iterations(os.path.join(d, "keep.json"))
    r["keep"] = [median([ns(e) for e in keep[f"keep/{case}/iterations:20000"]])
                 for case in ("main_program", "one_object", "two_objects_alternately")]
    ours, libc = per_process(d, "heap-ours.*.json"), per_process(d, "heap-libc.*.json")
    r["heap"] = (median(ours["bytes_per_triple"]), median(libc["bytes_per_triple"]))
    r["heap_runs"] = len(ours["bytes_per_triple"])
    return r


def gb_tables(results, builds):
    out, reports = [], {}
    for b in builds:
        if b.libc != "glibc" or not os.path.exists(os.path.join(results, b.preset,
                                                                "fork-pair.json")):
            continue
        r = reports[b.arch] = gb_report(results, b.preset)
        ours0, bare0, ratio0 = r["pair"]
        so, sc, sr = r["shared_pair"]
        km, k1, k2 = r["keep"]
        ho, hl = r["heap"]
        rows = [["fork + wait, nothing recorded, alternating with bare `__fork`", fmt_ns(ours0),
                 f"{fmt_ns(bare0)} (bare)", fmt_spread(ratio0, 4)],
                ["wrapper alone, no duplication (the scripted platform, which reports other "
                 "threads, so that signals are held back): fork with 0 / 4096 triples",
                 f"{fmt_ns(r['wrapper'][0])} / {fmt_ns(r['wrapper'][-1])}", "", ""],
                ["wrapper alone: per handler call", f"{r['wrapper_slope'] / 2:.2f} ns", "", ""]]
        for n, o, c in r["register"]:
            if n == 0 or n & (n - 1) == 0:
                rows.append([f"one triple registration at n = {n}",
                             f"{fmt_spread(o, 1)} ns", f"{fmt_spread(c, 1)} ns",
                             f"{o[0] / c[0]:.2f}"])
        rows += [["heap bytes per recorded triple (10 000 triples)", f"{ho:.1f}", f"{hl:.1f}",
                  f"{ho / hl:.2f}"],
                 ["the shared library linked: fork + wait, nothing recorded, alternating with "
                  "the C library's own `fork`", fmt_ns(so), fmt_ns(sc), fmt_spread(sr, 4)],
                 ["the shared library: one prepare-only registration, handler in the main "
                  "program", fmt_ns(km), "", ""],
                 ["the same, handler in a shared object (made permanent once)", fmt_ns(k1), "", ""],
                 ["the same, handlers alternately in two shared objects (each registration "
                  "reopens one)", fmt_ns(k2), "", ""]]
        out.append(f"### {b.arch}\n\n" + table(
            ["measure", "ours", "C library or bare", "ours ÷ other, timed"], rows)
            + f"\n\nRepetitions: {r['reps']}; registration and heap over {r['register_runs']} "
            f"and {r['heap_runs']} processes.")
    return "\n\n".join(out), reports


def probes_summary(results):
    path = os.path.join(results, "probes.json")
    if not os.path.exists(path):
        return "not measured in this run"
    out = []
    for case, what in (("fork + wait", "fork + wait"), ("registration", "registration")):
        es = [e for e in load(path) if e["case"].startswith(case)]
        more = sorted(e["on"] - e["off"] for e in es)
        share = sorted((e["on"] / e["off"] - 1) * 100 for e in es)
        count = f"{more[0]:g}" + (f" to {more[-1]:g}" if more[-1] != more[0] else "")
        out.append(f"{what} {share[0]:+.1f}% to {share[-1]:+.1f}% ({count} instructions)")
    return ", ".join(out)


# --- plots and the README -----------------------------------------------------------------

def plot(docs, results, builds, reports):
    """Data files of what was measured, with quartiles, for bench/plots.gp."""
    fork_dat = os.path.join(results, "fork.dat")
    reg_dat = os.path.join(results, "register.dat")
    titles = []
    with open(fork_dat, "w") as f:
        for b in [b for b in builds if b.libc == "glibc"]:
            for v in ("preload", "libc"):
                f.write(f"# {b.label}, {NAMES[v]}\n")
                for n in sorted({r["triples"] for r in b.d["triples"]}):
                    m, lo, hi = spread([r["median_ns"] / 1e3 for r in
                                        select(b.d["triples"], variant=v, triples=n)])
                    f.write(f"{n} {m:.3f} {lo:.3f} {hi:.3f}\n")
                f.write("\n\n")
                titles.append(f"{NAMES[v]}, {b.arch}" + (
                    f": per triple {fmt_spread(b.triple_ratio('preload', 'libc'))} of the "
                    "C library's" if v == "preload" else ""))
    with open(reg_dat, "w") as f:
        for arch, r in reports.items():
            for i, who in ((1, "ptfork"), (2, "C library")):
                f.write(f"# {who}, {arch}\n")
                for row in r["register"]:
                    f.write(f"{row[0]} " + " ".join(f"{x:.2f}" for x in row[i]) + "\n")
                f.write("\n\n")
                titles.append(f"{who}, {arch}")
    values = [x for r in reports.values() for row in r["register"] for x in row[1] + row[2]]
    args = [f"fork='{fork_dat}'", f"register='{reg_dat}'", f"out='{docs}'",
            f"ymin={min(values) / 1.25:.2f}" if values else "ymin=1",
            f"ymax={max(values) * 1.25:.2f}" if values else "ymax=1000"]
    args += [f't{i}="{t}"' for i, t in enumerate(titles)]
    subprocess.run(["gnuplot", "-e", "; ".join(args), os.path.join(BENCH, "plots.gp")],
                   check=True)


def fill(template, fields):
    def one(m):
        if m.group(1) not in fields:
            sys.exit(f"bench_report: {template} names {m.group(1)}, which is not measured")
        return str(fields[m.group(1)])
    with open(os.path.join(BENCH, template)) as f:
        return re.sub(r"\{\{(\w+)\}\}", one, f.read())


def fork_fields(prefix, f):
    """A fork comparison's figures for a template, each named prefix_what."""
    return {f"{prefix}_ratio": fmt_spread(f["ratio"]), f"{prefix}_parent": against(f["parent"]),
            f"{prefix}_child": against(f["child"]), f"{prefix}_calls": against(f["calls"]),
            f"{prefix}_faults_parent": against(f["faults_parent"], 2),
            f"{prefix}_faults_child": against(f["faults_child"], 2)}


def readme_fields(builds):
    """The README's figures, each as the report gives it."""
    g = find(builds, "x86_64", "glibc")
    m = find(builds, "x86_64", "musl")
    out = {}
    if g:
        out.update(
            reg_triple=f"{g.register_instructions('preload', 'triple', 0):.0f}",
            reg_prepare=f"{g.register_instructions('preload', 'prepare', 0):.0f}",
            reg_libc=f"{g.register_instructions('libc', 'triple', 0):.0f}",
            tls=g.d.get("tls_bytes"))
        for t in (2, 4, 8):
            out[f"contended_{t}"] = fmt_spread(g.throughput_ratio("preload", "libc", "prepare",
                                                                  0, t), 2)
            out[f"wakes_{t}"] = f"{g.futex('preload', 'prepare', t)[0] * 100:.2f}%"
        out["block_2"] = fmt_spread(g.throughput_ratio("block", "libc", "prepare", 0, 2), 2)
        out.update(fork_fields("fork", fork_figures(g, 0, "preload", "libc")))
        out.update(fork_fields("threaded", fork_figures(g, 3, "preload", "empty")))
        io, ib = g.triple_instructions("preload"), g.triple_instructions("libc")
        out.update(triple_ours=f"{io[0] + io[1]:.0f}", triple_libc=f"{ib[0] + ib[1]:.0f}",
                   triple_ratio=fmt_spread(g.triple_ratio("preload", "libc"), 2))
    for b, key in ((g, "glibc"), (m, "musl")):
        if b and b.start_counts("static"):
            o, c = b.start_counts("static"), b.start_counts("static_libc")
            out[f"start_{key}"] = (
                f"start-up timed {fmt_spread(b.start_ratio('static', 'static_libc'))}; "
                f"{o['mappings']} mappings against {c['mappings']}, "
                f"{o.get('total')} system calls against {c.get('total')}, "
                f"{b.start_faults('static'):.0f} faults against "
                f"{b.start_faults('static_libc'):.0f}")
    if m:
        out.update(fork_fields("musl", fork_figures(m, 0, "preload", "libc")))
        out.update(fork_fields("musl_static", fork_figures(m, 0, "static", "static_libc")))
    return out


def main():
    results, docs = sys.argv[1], sys.argv[2]
    readme = sys.argv[3] if len(sys.argv) > 3 else None
    builds = load_builds(results)
    if not builds:
        sys.exit("bench_report: no separate programs' results")
    d0 = builds[0].d
    os.makedirs(docs, exist_ok=True)

    def read(name):
        path = os.path.join(results, name)
        return open(path).read().strip() if os.path.exists(path) else "unknown"

    gb, reports = gb_tables(results, builds)
    fields = dict(
        machine=f"{read('cpu.txt')}, {read('cpus.txt')} CPUs, {read('uname.txt')}; "
        f"{read('libc.txt').replace(chr(10), ', ')}; ptfork at {read('commit.txt')}",
        variants="; ".join(f"**{v}**, {NAMES[v]}" for v in NAMES),
        goals=goals(builds), rounds=d0["rounds"], reps=d0["reps"],
        env_count=len(d0["env_sizes"]), env_range=f"{d0['env_sizes'][0]} to {d0['env_sizes'][-1]}",
        fault_env_count=len(d0["fault_env_sizes"]), fault_rounds=d0["fault_rounds"],
        syscall_forks=bp.SYSCALL_FORKS, fork=fork_tables(builds), side_by_side=side_by_side(builds),
        triple_sizes=", ".join(str(n) for n in d0["triple_sizes"]),
        triple_rounds=d0["triple_rounds"], counted_triples=d0["counted_triples"],
        triples=triples_table(builds), register_total=d0["register_total"],
        futex_reps=d0["futex_reps"], registrations_lo=d0["registrations"][0],
        registrations_hi=d0["registrations"][1], register_counts=register_counts(builds),
        throughput=throughput(builds), futex=futex_table(builds), forkreg_ms=d0["forkreg_ms"],
        forkreg=forkreg_table(builds), start_spawns=d0["start_spawns"],
        start=start_table(builds), profiles=profiles_table(builds), gb=gb,
        probes=probes_summary(results))
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write(fill("report.md", fields))
    plot(docs, results, builds, reports)
    if readme:
        with open(readme) as f:
            text = f.read()
        begin, end = "<!-- benchmarks: begin -->\n", "<!-- benchmarks: end -->"
        if begin not in text or end not in text:
            sys.exit(f"bench_report: {readme} has no {begin.strip()} ... {end}")
        head, rest = text.split(begin, 1)
        with open(readme, "w") as f:
            f.write(head + begin + fill("readme.md", readme_fields(builds))
                    + end + rest.split(end, 1)[1])


if __name__ == "__main__":
    main()
