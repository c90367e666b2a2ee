#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the plain programs of bench/ in separate processes, as a user would, and
writes their raw results as JSON for bench_report.py.

Usage: bench_procs.py BUILD_DIR OUT_JSON [--reps N] [--rounds N] [--jobs N]

The variants are bench/settings.txt's, whichever of them the build has; they
run interleaved, in an order that rotates from group to group, so that
machine noise and drift fall on all of them alike. What each figure counts,
and how, is told in bench/report.md (docs/benchmarks.md).
"""
import argparse
import concurrent.futures
import ctypes
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "settings.txt")


def settings():
    """bench/settings.txt: key -> its lines' values, each line a list."""
    out = {}
    with open(SETTINGS) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                key, *values = line.split()
                out.setdefault(key, []).append(values)
    return out


S = settings()
VARIANTS = {v[0]: dict(suffix=v[1], libcs=v[2], label=" ".join(v[3:])) for v in S["variant"]}
REPS = int(S["reps"][0][0])
ROUNDS = int(S["rounds"][0][0])
ENV_SIZES = [256 + 1024 * k for k in range(4)]
# A whole page of stack offsets in 256-byte steps: every variant meets each
# offset once, so that where its frames happen to fall does not move its mean.
FAULT_ENV_SIZES = [256 + 256 * k for k in range(16)]
FAULT_ROUNDS = 30
IDLE = [0, 3]
REGISTRANTS = [1, 2, 4, 8]
CONTENDED = [2, 4, 8]
KINDS = ["prepare", "triple"]
REGISTER_TOTAL = 16384
TRIPLE_SIZES = [0, 1024, 4096, 16384]
TRIPLE_ROUNDS = 60
COUNTED_TRIPLES = 4096
FORKREG_MS = 200
# Per the units the report gives them in.
SYSCALL_REGISTRATIONS = 1000
SYSCALL_FORKS = 100
FUTEX_REPS = 3
# Instructions: the difference of these two round counts, after a warm-up.
FORK_ROUNDS = (10, 40)
REGISTRATIONS = (100, 1100)
# Generous: a run takes well under a second; a hang is a failure, not a wait.
TIMEOUT_S = 300

START_SPAWNS = 400
FORK_VARIANTS = list(VARIANTS)
# The controls (an empty object; the same library linked) matter to fork.
REGISTER_VARIANTS = [v for v in VARIANTS if v not in ("empty", "linked")]
START_VARIANTS = ["libc", "archive", "static_libc", "static"]


class Variants:
    def __init__(self, build):
        self.bench = os.path.join(build, "bench")
        self.preloads = {
            "libc": None,
            "empty": os.path.abspath(os.path.join(self.bench, "libbench_empty.so")),
            "preload": os.path.abspath(os.path.join(build, "libptfork.so.1")),
        }
        for path in [self.path("forkwait", "")] + [p for p in self.preloads.values() if p]:
            if not os.path.exists(path):
                sys.exit(f"bench_procs: {path} is missing: build the bench_programs target")

    def path(self, program, suffix):
        return os.path.join(self.bench, f"bench_{program}{suffix}")

    def command(self, program, variant):
        """(argv[0], the preload or None) of a variant, or None if not built."""
        suffix = VARIANTS[variant]["suffix"]
        if suffix == "-":
            return self.path(program, ""), self.preloads[variant]
        path = self.path(program, suffix)
        return (path, None) if os.path.exists(path) else None

    def have(self, program, variants):
        return [v for v in variants if self.command(program, v) is not None]


def environment(program, preload, size):
    """An environment of `size` bytes, whatever the variant puts in it, with the
    program's name counted too (it is on the stack twice: argv[0] and the
    auxiliary vector's file name)."""
    env = {}
    if preload:
        env["LD_PRELOAD"] = preload
    used = sum(len(k) + len(v) + 2 for k, v in env.items()) + 2 * (len(program) + 1)
    pad = size - used - len("PTFORK_BENCH_PAD") - 2
    if pad < 0:
        sys.exit(f"bench_procs: environment size {size} is too small for {program}")
    env["PTFORK_BENCH_PAD"] = "x" * pad
    return env


LIBC = ctypes.CDLL(None, use_errno=True)
ADDR_NO_RANDOMIZE = 0x0040000


def fixed_layout():
    """Every program's address space laid out the same in every run, set once
    here for every process started: with the layout randomized, a fork's
    faults move by one or two from run to run as the stack and the mappings
    fall across page boundaries differently. The environment sizes move the
    stack instead, the same way for every variant."""
    LIBC.personality(ADDR_NO_RANDOMIZE)


class Failed(Exception):
    pass


def run(argv, env, what, tolerate=False):
    """The finished process; a failure or a hang ends the run, or with
    `tolerate` raises Failed with its cause."""
    try:
        p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        if tolerate:
            raise Failed("hung")
        sys.exit(f"bench_procs: {what} hung (over {TIMEOUT_S} s)")
    if p.returncode != 0:
        # The programs report a hang by SIGALRM's default action.
        how = ("hung" if p.returncode == -14 else
               f"signal {-p.returncode}" if p.returncode < 0 else f"status {p.returncode}")
        if tolerate:
            raise Failed(how)
        sys.exit(f"bench_procs: {what} failed ({how}): {p.stderr.strip()}")
    return p


def run_variant(v, program, variant, args, size, what, tolerate=False):
    path, preload = v.command(program, variant)
    r = json.loads(run([path] + args, environment(path, preload, size),
                       f"{what} ({variant})", tolerate).stdout)
    r["variant"] = variant
    return r


def rotated(items, shift):
    shift %= len(items)
    return items[shift:] + items[:shift]


# --- timed, interleaved ---------------------------------------------------------

def fork_runs(v, reps, rounds):
    variants = v.have("forkwait", FORK_VARIANTS)
    out, group = [], 0
    for rep in range(reps):
        for size in ENV_SIZES:
            for idle in IDLE:
                for variant in rotated(variants, group):
                    r = run_variant(v, "forkwait", variant,
                                    ["-n", str(rounds), "-t", str(idle)], size,
                                    f"fork + wait, {idle} idle threads")
                    r.update(env_bytes=size, rep=rep, group=group)
                    out.append(r)
                group += 1
    return out


def fault_runs(v):
    """The faults of fork + wait at each stack offset: with the layout fixed they
    repeat exactly, so one process per offset and variant does."""
    out = []
    for size in FAULT_ENV_SIZES:
        for idle in IDLE:
            for variant in v.have("forkwait", FORK_VARIANTS):
                r = run_variant(v, "forkwait", variant,
                                ["-n", str(FAULT_ROUNDS), "-w", "10", "-t", str(idle)], size,
                                f"faults of fork + wait, {idle} idle threads")
                r.update(env_bytes=size)
                out.append(r)
    return out


def triple_runs(v, reps):
    """fork + wait with 0 to 16384 triples recorded; a group is one repetition
    over every size, so that each variant's slope comes from one group."""
    variants = v.have("forkwait", REGISTER_VARIANTS)
    out, turn = [], 0
    for rep in range(reps):
        for size in TRIPLE_SIZES:
            for variant in rotated(variants, turn):
                r = run_variant(v, "forkwait", variant,
                                ["-n", str(TRIPLE_ROUNDS), "-w", "10", "-r", str(size)], 1024,
                                f"fork + wait with {size} triples")
                r.update(rep=rep, group=rep)
                out.append(r)
            turn += 1
    return out


def register_runs(v, reps):
    """Registrations, interleaved. Beside the prepare-only ones runs the
    "block" variant: the program alone with -k block, which allocates one
    registration's block per call and registers nothing, the floor of any
    registry that allocates per registration."""
    variants = v.have("register", REGISTER_VARIANTS)
    out, group = [], 0
    for rep in range(reps):
        for kind in KINDS:
            for idle in IDLE:
                for registrants in REGISTRANTS:
                    these = variants + (["block"] if kind == "prepare" else [])
                    for variant in rotated(these, group):
                        args = ["-n", str(REGISTER_TOTAL), "-r", str(registrants),
                                "-t", str(idle), "-k", "block" if variant == "block" else kind]
                        r = run_variant(v, "register", "libc" if variant == "block" else variant,
                                        args, 1024,
                                        f"registration, {kind}, {registrants} threads")
                        r.update(rep=rep, group=group, variant=variant, kind=kind)
                        out.append(r)
                    group += 1
    return out


def forkreg_runs(v, reps):
    variants = v.have("forkreg", REGISTER_VARIANTS)
    out = []
    for rep in range(reps):
        for variant in rotated(variants, rep):
            # Forks racing registrations are where the C libraries alone have
            # been seen to hang or crash: such a run is counted, not fatal.
            try:
                r = run_variant(v, "forkreg", variant,
                                ["-f", "4", "-g", "2", "-d", str(FORKREG_MS)], 1024,
                                "forks from 4 threads while 2 register", tolerate=True)
            except Failed as e:
                r = dict(variant=variant, failed=str(e))
            r.update(rep=rep, group=rep)
            out.append(r)
    return out


def start_runs(v, reps):
    """Start-up to exit of a program that never forks: per group, the variants
    spawned in turn, START_SPAWNS times each; each figure is the group's
    median, with the faults that wait4 reports."""
    variants = v.have("start", START_VARIANTS)
    out = []
    for group in range(reps):
        times = {x: [] for x in variants}
        faults = {x: [] for x in variants}
        for _ in range(START_SPAWNS):
            for variant in rotated(variants, group):
                path, _ = v.command("start", variant)
                env = environment(path, None, 1024)
                t0 = time.perf_counter_ns()
                pid = os.posix_spawn(path, [path], env)
                _, status, usage = os.wait4(pid, 0)
                times[variant].append(time.perf_counter_ns() - t0)
                if status != 0:
                    sys.exit(f"bench_procs: start-up ({variant}) failed ({status:#x})")
                faults[variant].append(usage.ru_minflt)
        for variant in variants:
            out.append(dict(variant=variant, group=group,
                            median_ns=statistics.median(times[variant]),
                            minflt=statistics.median(faults[variant])))
    return out


def start_counts(v):
    """What does not depend on the load: mappings at main, system calls from
    execve on, instructions of the whole run, and the program's sizes."""
    out = []
    for variant in v.have("start", START_VARIANTS):
        path, _ = v.command("start", variant)
        what = f"start-up ({variant})"
        maps = int(run([path, "-m"], environment(path, None, 1024), what).stdout)
        sizes = run(["size", path], None, what).stdout.splitlines()[1].split()
        entry = dict(variant=variant, mappings=maps, text=int(sizes[0]), data=int(sizes[1]),
                     bss=int(sizes[2]))
        if shutil.which("strace"):
            calls = syscalls(v, "start", variant, [], what)
            entry.update(calls=calls, total=sum(calls.values()))
        if shutil.which("valgrind"):
            entry["instructions"] = callgrind(v, "start", variant, [], "--collect-atstart=yes",
                                              what)[0]
        out.append(entry)
    return out


# --- system calls -------------------------------------------------------------------

STRACE_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


def strace_argv(out, preload):
    argv = [shutil.which("strace"), "-f", "-o", out]
    if preload:
        # For the traced program alone, not for strace itself.
        argv += ["-E", f"LD_PRELOAD={preload}"]
    return argv


def syscalls(v, program, variant, args, what):
    """System call name -> calls, from the program and every process it forks."""
    path, preload = v.command(program, variant)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "strace")
        run(strace_argv(out, preload) + ["-c", "--", path] + args,
            environment(path, None, 1024), what)
        counts = {}
        with open(out) as f:
            for line in f:
                m = STRACE_LINE.match(line)
                # pause is where the idle threads park, racing the exit.
                if m and m.group(2) not in ("total", "pause"):
                    counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
        return counts


def futex_calls(v, variant, args, what):
    """(wakes, waits) of every futex call the program makes."""
    path, preload = v.command("register", variant)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "strace")
        run(strace_argv(out, preload) + ["-qq", "--seccomp-bpf", "-e", "trace=futex",
                                         "-e", "signal=none", "--", path] + args,
            environment(path, None, 1024), what)
        wakes = waits = 0
        with open(out) as f:
            for line in f:
                if "FUTEX_WAKE" in line:
                    wakes += 1
                elif "FUTEX_WAIT" in line:
                    waits += 1
        return wakes, waits


def difference(more, fewer):
    names = set(more) | set(fewer)
    return {n: more.get(n, 0) - fewer.get(n, 0) for n in sorted(names)
            if more.get(n, 0) != fewer.get(n, 0)}


def syscall_counts(v):
    out = {"register": [], "fork": [], "futex": []}
    for kind in KINDS:
        for idle in IDLE:
            for variant in v.have("register", REGISTER_VARIANTS):
                base = ["-r", "1", "-t", str(idle), "-k", kind]
                what = f"strace of registration ({variant}, {kind}, {idle} idle)"
                more = syscalls(v, "register", variant,
                                ["-n", str(SYSCALL_REGISTRATIONS)] + base, what)
                fewer = syscalls(v, "register", variant, ["-n", "0"] + base, what)
                d = difference(more, fewer)
                out["register"].append(dict(variant=variant, kind=kind, idle_threads=idle,
                                            registrations=SYSCALL_REGISTRATIONS, calls=d,
                                            total=sum(d.values())))
    for idle in IDLE:
        for variant in v.have("forkwait", FORK_VARIANTS):
            base = ["-w", "5", "-t", str(idle)]
            what = f"strace of fork + wait ({variant}, {idle} idle)"
            more = syscalls(v, "forkwait", variant, ["-n", str(SYSCALL_FORKS)] + base, what)
            fewer = syscalls(v, "forkwait", variant, ["-n", "0"] + base, what)
            d = difference(more, fewer)
            out["fork"].append(dict(variant=variant, idle_threads=idle, forks=SYSCALL_FORKS,
                                    calls=d, total=sum(d.values())))
    for registrants in CONTENDED:
        for variant in v.have("register", REGISTER_VARIANTS):
            what = f"futex calls of registration ({variant}, {registrants} threads)"
            base = ["-r", str(registrants)]
            none = futex_calls(v, variant, ["-n", "0"] + base, what)
            for kind in KINDS:
                for rep in range(FUTEX_REPS):
                    wakes, waits = futex_calls(
                        v, variant, ["-n", str(REGISTER_TOTAL), "-k", kind] + base, what)
                    out["futex"].append(dict(variant=variant, kind=kind, registrants=registrants,
                                             registrations=REGISTER_TOTAL, rep=rep,
                                             wakes=wakes - none[0], waits=waits - none[1]))
    return out


# --- instructions -------------------------------------------------------------------

def callgrind_summary(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    sys.exit(f"bench_procs: no summary in {path}")


def callgrind_tool(program):
    """The tool itself, for the program's ELF class: valgrind's launcher is a
    program of the GNU C library, which must not start with a preload meant
    for a musl program; the tool is static, and passes the environment on."""
    with open(program, "rb") as f:
        elf = f.read(20)
    machine = int.from_bytes(elf[18:20], "little")
    platform = {3: "x86-linux", 62: "amd64-linux"}.get(machine)
    for root in ["/usr/libexec/valgrind"] + glob.glob("/usr/lib/*/valgrind"):
        tool = os.path.join(root, f"callgrind-{platform}")
        if platform and os.path.exists(tool):
            return tool
    sys.exit(f"bench_procs: no callgrind for {program}")


def by_function(path):
    """Self instructions per function, read from callgrind's own output:
    "function (object)" -> count. Cost lines belong to the last fn=; the line
    after a calls= line is the call's inclusive cost, which is the callee's.
    Names and objects are compressed: "(id) name" the first time, "(id)"
    after."""
    names, out = {}, {}
    fn, obj, skip = None, "", False
    with open(path) as f:
        for line in f:
            key, eq, rest = line.rstrip("\n").partition("=")
            if eq and key in ("fn", "ob", "cfn", "cob", "cfi", "cfl", "fl", "fi", "fe"):
                ref, _, name = rest.partition(" ")
                kind = "ob" if key in ("ob", "cob") else "fn" if key in ("fn", "cfn") else "fl"
                name = names.setdefault((kind, ref), name or ref)
                if key == "fn":
                    fn = name
                elif key == "ob":
                    obj = os.path.basename(name)
            elif eq and key == "calls":
                skip = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if not skip and fn is not None:
                    where = f"{fn} ({obj})" if obj else fn
                    out[where] = out.get(where, 0) + int(line.split()[1])
                skip = False
    return out


def callgrind(v, program, variant, args, option, what, profile=False):
    """Instructions under one callgrind option: (the main process's, each new
    process's forking thread's, and with `profile` the main process's by
    function). Threads are counted apart: a new process inherits its parent's
    other threads' counts, which callgrind's zeroing leaves alone."""
    path, preload = v.command(program, variant)
    with tempfile.TemporaryDirectory() as tmp:
        argv = [callgrind_tool(path), "--tool=callgrind", "--quiet", "--separate-threads=yes",
                option, f"--callgrind-out-file={tmp}/cg.%p", path] + args
        env = environment(path, preload, 1024)
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        env["VALGRIND_LAUNCHER"] = shutil.which("valgrind")
        try:
            p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            _, err = p.communicate(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            sys.exit(f"bench_procs: {what} hung under callgrind")
        if p.returncode != 0:
            sys.exit(f"bench_procs: {what} failed under callgrind: {err.strip()}")
        # The programs fork and count from their main thread, callgrind's 1.
        main = os.path.join(tmp, f"cg.{p.pid}-01")
        children = sorted(callgrind_summary(f) for f in glob.glob(os.path.join(tmp, "cg.*-01"))
                          if f != main)
        return callgrind_summary(main), children, by_function(main) if profile else None


def per_round(v, program, variant, fixed, counts, function, what):
    """Instructions per round inside `function`, the difference of two runs:
    (the total, and function -> its part)."""
    fewer, more = (callgrind(v, program, variant, fixed + ["-n", str(n)],
                             f"--toggle-collect={function}", what, profile=True)
                   for n in counts)
    rounds = counts[1] - counts[0]
    return (more[0] - fewer[0]) / rounds, {
        name: (more[2].get(name, 0) - fewer[2].get(name, 0)) / rounds
        for name in sorted(set(more[2]) | set(fewer[2]))}


def new_process(v, variant, fixed, what):
    """The median of the new processes' own instructions."""
    _, children, _ = callgrind(v, "forkwait", variant, fixed + ["-n", "9"],
                               "--zero-before=_Fork", what)
    if not children:
        sys.exit(f"bench_procs: {what}: no new process under callgrind")
    return children[len(children) // 2]


def instruction_counts(v, jobs):
    """Every count is a separate callgrind run: they run `jobs` at a time,
    since instruction counts do not depend on the machine's load."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    register, fork, triples = [], [], []
    for kind in KINDS:
        for idle in IDLE:
            for variant in v.have("register", REGISTER_VARIANTS):
                what = f"registration ({variant}, {kind}, {idle} idle)"
                job = pool.submit(per_round, v, "register", variant,
                                  ["-r", "1", "-t", str(idle), "-k", kind], REGISTRATIONS,
                                  "bench_register_batch", what)
                register.append((dict(variant=variant, kind=kind, idle_threads=idle), job))
    def fork_jobs(variant, fixed, what):
        """The parent's instructions per fork + wait, and the new process's."""
        return (pool.submit(per_round, v, "forkwait", variant, fixed, FORK_ROUNDS,
                            "bench_fork_round", what),
                pool.submit(new_process, v, variant, fixed, what))
    for idle in IDLE:
        for variant in v.have("forkwait", FORK_VARIANTS):
            fork.append((dict(variant=variant, idle_threads=idle),
                         *fork_jobs(variant, ["-w", "5", "-t", str(idle)],
                                    f"fork + wait ({variant}, {idle} idle)")))
    for variant in v.have("forkwait", REGISTER_VARIANTS):
        triples.append((dict(variant=variant, triples=COUNTED_TRIPLES),
                        *fork_jobs(variant, ["-w", "5", "-r", str(COUNTED_TRIPLES)],
                                   f"fork + wait with {COUNTED_TRIPLES} triples ({variant})")))
    def counted(entry, parent, key):
        total, functions = parent.result()
        return dict(entry, functions=functions, **{key: total})
    out = {"register": [counted(e, job, "per_registration") for e, job in register],
           "fork": [dict(counted(e, p, "parent_per_fork"), new_process=c.result())
                    for e, p, c in fork],
           "triples": [dict(counted(e, p, "parent_per_fork"), new_process=c.result())
                       for e, p, c in triples]}
    pool.shutdown()
    return out


def tls_bytes(build):
    """The shared library's static TLS: its PT_TLS segment's size in memory."""
    p = subprocess.run(["readelf", "-lW", os.path.join(build, "libptfork.so.1")],
                       capture_output=True, text=True, timeout=60)
    for line in p.stdout.splitlines():
        if line.split()[:1] == ["TLS"]:
            return int(line.split()[5], 16)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--reps", type=int, default=REPS)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    v = Variants(a.build)
    fixed_layout()
    result = {"reps": a.reps, "rounds": a.rounds, "env_sizes": ENV_SIZES,
              "register_total": REGISTER_TOTAL, "fault_env_sizes": FAULT_ENV_SIZES,
              "fault_rounds": FAULT_ROUNDS, "triple_sizes": TRIPLE_SIZES,
              "triple_rounds": TRIPLE_ROUNDS, "counted_triples": COUNTED_TRIPLES,
              "forkreg_ms": FORKREG_MS, "fork_rounds": FORK_ROUNDS,
              "registrations": REGISTRATIONS, "futex_reps": FUTEX_REPS,
              "start_spawns": START_SPAWNS, "tls_bytes": tls_bytes(a.build)}
    print("  fork + wait, interleaved", flush=True)
    result["fork"] = fork_runs(v, a.reps, a.rounds)
    print("  faults of fork + wait at each stack offset", flush=True)
    result["faults"] = fault_runs(v)
    print("  fork + wait with triples recorded, interleaved", flush=True)
    result["triples"] = triple_runs(v, a.reps)
    print("  registration, interleaved", flush=True)
    result["register"] = register_runs(v, a.reps)
    print("  forks while others register, interleaved", flush=True)
    result["forkreg"] = forkreg_runs(v, a.reps)
    print("  start-up of a program that never forks, interleaved", flush=True)
    result["start"] = start_runs(v, a.reps)
    result["start_counts"] = start_counts(v)
    if shutil.which("strace"):
        print("  system calls", flush=True)
        result["syscalls"] = syscall_counts(v)
    if shutil.which("valgrind"):
        print("  instructions", flush=True)
        result["instructions"] = instruction_counts(v, a.jobs)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
