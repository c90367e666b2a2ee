#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What fork, registration and start-up cost beside the C library alone, as
separate programs, measured from outside: the figures the benchmark report
gives for the cost goals, with their spreads.

Usage: cost_goals.py OUT_JSON [--builds DIR...] [--reps N] [--jobs N] [--parts LIST]

The builds default to build/default, build/i386, build/musl and
build/musl-i386, whichever have the bench_programs target built. For each:

  fork        bench_forkwait with 0 and 3 idle threads, per variant (those of
              bench_procs.py): callgrind instructions per fork + wait in the
              calling process (the difference of two runs, as in
              bench_procs.py) and in the new process, counting the forking
              thread alone (--separate-threads: the idle threads' own counts
              are copied into each new process, which never runs them);
              minor faults in each process, per fork, the mean over a page of
              stack offsets (at each, the median of three processes), with the
              least and the most at any offset; and
              the timed round, interleaved with its control, whose ratio is
              given as median and quartiles over the groups.
  startup     the static program with the archive beside the static program
              with the C library alone, run so that it never forks nor
              registers (bench_forkwait -n 0 -w 0): its mappings when it
              exits (gdb, at exit_group), its system calls (strace -f -c),
              its minor faults (wait4, the layout fixed), its instructions
              (callgrind, the whole run) and its wall time from fork to
              reaped, interleaved, as a ratio with median and quartiles.
  register    callgrind instructions per registration, triple and prepare
              only, with 0 and 3 idle threads, per variant.

Counts repeat exactly; only the times vary, which is why they come as ratios
of runs side by side. Nothing here is a test: the report compares the figures
with the goals.
"""
import argparse
import concurrent.futures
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_procs as bp  # noqa: E402

IDLE = [0, 3]
# The timed pairs of a build: a variant and the control it is compared with.
# Any preloaded object costs a fork something (its mappings are copied and torn
# down), which the empty object's pair with the C library alone shows.
CONTROL = [("empty", "libc"), ("preload", "empty"), ("linked", "empty"), ("archive", "libc"),
           ("static", "static_libc")]
MUSL_CONTROL = [("empty", "libc"), ("preload", "libc"), ("preload", "empty"), ("linked", "libc"),
                ("static", "static_libc")]
FORK_ROUNDS_TIMED = 200
STARTUP_RUNS = 40
FAULT_REPEATS = 3


def quartiles(values):
    v = sorted(values)
    if len(v) < 2:
        return dict(median=v[0] if v else None, q1=v[0] if v else None, q3=v[0] if v else None,
                    n=len(v))
    q = statistics.quantiles(v, n=4, method="inclusive")
    return dict(median=statistics.median(v), q1=q[0], q3=q[2], n=len(v))


def is_musl(build):
    cache = os.path.join(build, "CMakeCache.txt")
    with open(cache) as f:
        return any(line.startswith("PTFORK_LIBC:") and line.strip().endswith("=musl")
                   for line in f)


# --- instructions ---------------------------------------------------------------------

def new_process_forking_thread(v, variant, fixed):
    """The median, over the new processes, of the forking thread's own
    instructions from a few before the duplication to its exit."""
    path, preload = v.command("forkwait", variant)
    with tempfile.TemporaryDirectory() as tmp:
        argv = [bp.callgrind_tool(path), "--tool=callgrind", "--quiet", "--separate-threads=yes",
                "--zero-before=_Fork", f"--callgrind-out-file={tmp}/cg.%p", path] + fixed
        env = bp.environment(path, preload, 1024)
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
        env["VALGRIND_LAUNCHER"] = shutil.which("valgrind")
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        _, err = p.communicate(timeout=bp.TIMEOUT_S)
        if p.returncode != 0:
            sys.exit(f"cost_goals: {path} failed under callgrind: {err.strip()}")
        counts = []
        for f in glob.glob(os.path.join(tmp, "cg.*-01")):
            if os.path.basename(f) != f"cg.{p.pid}-01":
                counts.append(bp.callgrind_summary(f))
        if not counts:
            sys.exit(f"cost_goals: {path}: no new process under callgrind")
        counts.sort()
        return counts[len(counts) // 2]


def instructions_per_round(*args):
    """bench_procs.per_round's count, whether or not it gives a profile too."""
    got = bp.per_round(*args)
    return got[0] if isinstance(got, (tuple, list)) else got


def fork_instructions(v, pool):
    jobs = []
    for idle in IDLE:
        for variant in v.have("forkwait", bp.FORK_VARIANTS):
            fixed = ["-w", "5", "-t", str(idle)]
            jobs.append((dict(variant=variant, idle_threads=idle),
                         pool.submit(instructions_per_round, v, "forkwait", variant, fixed, bp.FORK_ROUNDS,
                                     "bench_fork_round", "fork + wait"),
                         pool.submit(new_process_forking_thread, v, variant,
                                     fixed + ["-n", "9"])))
    return [dict(e, parent=p.result(), new_process=c.result()) for e, p, c in jobs]


def register_instructions(v, pool):
    jobs = []
    for kind in ["triple", "prepare"]:
        for idle in IDLE:
            for variant in v.have("register", bp.REGISTER_VARIANTS):
                jobs.append((dict(variant=variant, kind=kind, idle_threads=idle),
                             pool.submit(instructions_per_round, v, "register", variant,
                                         ["-r", "1", "-t", str(idle), "-k", kind],
                                         bp.REGISTRATIONS, "bench_register_batch",
                                         "registration")))
    return [dict(e, per_registration=j.result()) for e, j in jobs]


# --- faults and times of fork + wait --------------------------------------------------

def fork_faults(v):
    out = []
    for idle in IDLE:
        for variant in v.have("forkwait", bp.FORK_VARIANTS):
            parent, child = [], []
            for size in bp.FAULT_ENV_SIZES:
                # The median of a few processes at each offset: a busy machine
                # reclaiming pages now and then adds a fault to one of them.
                runs = [bp.run_variant(v, "forkwait", variant,
                                       ["-n", str(bp.FAULT_ROUNDS), "-w", "10", "-t", str(idle)],
                                       size, "faults of fork + wait") for _ in range(FAULT_REPEATS)]
                parent.append(statistics.median(r["parent_minflt"] for r in runs))
                child.append(statistics.median(r["child_minflt"] for r in runs))
            out.append(dict(variant=variant, idle_threads=idle, offsets=len(parent),
                            parent=statistics.mean(parent), parent_least=min(parent),
                            parent_most=max(parent), new_process=statistics.mean(child),
                            new_process_least=min(child), new_process_most=max(child)))
    return out


def fork_times(v, controls, reps):
    """Per pair (variant, its control) and idle count: the ratio of the two
    median rounds measured side by side, over reps groups of the environment
    sizes."""
    variants = v.have("forkwait", bp.FORK_VARIANTS)
    pairs = [(x, c) for x, c in controls if x in variants and c in variants]
    out = []
    for idle in IDLE:
        for variant, control in pairs:
            ratios, ours, theirs = [], [], []
            group = 0
            for rep in range(reps):
                for size in bp.ENV_SIZES:
                    got = {}
                    for which in bp.rotated([variant, control], group):
                        r = bp.run_variant(v, "forkwait", which,
                                           ["-n", str(FORK_ROUNDS_TIMED), "-t", str(idle)], size,
                                           "timed fork + wait")
                        got[which] = r["median_ns"]
                    ratios.append(got[variant] / got[control])
                    ours.append(got[variant])
                    theirs.append(got[control])
                    group += 1
            out.append(dict(variant=variant, control=control, idle_threads=idle,
                            ratio=quartiles(ratios), ours_ns=statistics.median(ours),
                            control_ns=statistics.median(theirs)))
    return out


# --- start-up of a static program that never forks -------------------------------------

def startup_argv(v, variant):
    path, _ = v.command("forkwait", variant)
    return [path, "-n", "0", "-w", "0"]


def mappings_at_exit(argv):
    gdb = shutil.which("gdb")
    if not gdb:
        return None
    p = subprocess.run([gdb, "-batch", "-nx", "-ex", "set startup-with-shell off",
                        "-ex", "catch syscall exit_group", "-ex", "run",
                        "-ex", "info proc mappings", "--args"] + argv,
                       capture_output=True, text=True, timeout=bp.TIMEOUT_S)
    lines = [line for line in p.stdout.splitlines() if re.match(r"^\s*0x[0-9a-f]+\s+0x", line)]
    return len(lines) if lines else None


def syscalls_of(argv):
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "strace")
        subprocess.run([shutil.which("strace"), "-f", "-c", "-o", out, "--"] + argv,
                       capture_output=True, timeout=bp.TIMEOUT_S)
        counts = {}
        with open(out) as f:
            for line in f:
                m = bp.STRACE_LINE.match(line)
                if m and m.group(2) != "total":
                    counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
        # strace counts the execve that starts the program.
        return counts


def run_once(argv):
    """(minor faults, wall ns) of one run, from spawned to reaped. posix_spawn
    shares this process's memory until the program starts, so the faults are
    the program's own, not those of a copy of this interpreter."""
    env = {"PATH": "/usr/bin:/bin"}
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        t1 = time.perf_counter_ns()
    finally:
        os.close(devnull)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"cost_goals: {argv[0]} failed ({status:#x})")
    return usage.ru_minflt, t1 - t0


def startup(v, reps):
    pair = [x for x in ["static", "static_libc"] if v.command("forkwait", x)]
    if len(pair) != 2:
        return None
    argvs = {x: startup_argv(v, x) for x in pair}
    # Inherited by every program spawned from here, so that their faults
    # repeat from run to run.
    bp.fixed_layout()
    out = {"variants": {}}
    for x in pair:
        path = argvs[x][0]
        sizes = subprocess.run(["size", path], capture_output=True, text=True).stdout.split("\n")
        text, data, bss = (int(n) for n in sizes[1].split()[:3])
        calls = syscalls_of(argvs[x])
        path_cg = bp.callgrind_tool(path)
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([path_cg, "--tool=callgrind", "--quiet",
                            f"--callgrind-out-file={tmp}/cg"] + argvs[x],
                           env={"PATH": "/usr/bin:/bin",
                                "VALGRIND_LAUNCHER": shutil.which("valgrind") or ""},
                           capture_output=True, timeout=bp.TIMEOUT_S)
            instructions = bp.callgrind_summary(f"{tmp}/cg")
        faults = sorted({run_once(argvs[x])[0] for _ in range(5)})
        out["variants"][x] = dict(text=text, data=data, bss=bss, mappings=mappings_at_exit(argvs[x]),
                                  syscalls=calls, syscall_total=sum(calls.values()) if calls else None,
                                  faults=faults, instructions=instructions)
    ratios = []
    for group in range(reps * 4):
        got = {x: [] for x in pair}
        for _ in range(STARTUP_RUNS):
            for x in bp.rotated(pair, group):
                got[x].append(run_once(argvs[x])[1])
        ratios.append(statistics.median(got["static"]) / statistics.median(got["static_libc"]))
    out["time_ratio"] = quartiles(ratios)
    out["runs_per_group"] = STARTUP_RUNS
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--builds", nargs="*",
                    default=[f"build/{p}" for p in ["default", "i386", "musl", "musl-i386"]])
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--parts", default="fork,times,startup,register",
                    help="any of fork (counted), times, startup, register")
    a = ap.parse_args()
    parts = set(a.parts.split(","))
    result = {"reps": a.reps, "fault_env_sizes": bp.FAULT_ENV_SIZES,
              "fault_rounds": bp.FAULT_ROUNDS, "timed_rounds": FORK_ROUNDS_TIMED,
              "builds": {}}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs)
    for build in a.builds:
        if not os.path.exists(os.path.join(build, "bench", "bench_forkwait")):
            print(f"  {build}: not built, skipped", flush=True)
            continue
        v = bp.Variants(build)
        musl = is_musl(build)
        r = {"libc": "musl" if musl else "glibc"}
        if "fork" in parts:
            print(f"  {build}: fork + wait, counted", flush=True)
            r["fork_instructions"] = fork_instructions(v, pool)
            r["fork_faults"] = fork_faults(v)
        if "times" in parts:
            print(f"  {build}: fork + wait, timed", flush=True)
            r["fork_times"] = fork_times(v, MUSL_CONTROL if musl else CONTROL, a.reps)
        if "startup" in parts:
            print(f"  {build}: start-up of a static program that never forks", flush=True)
            r["startup"] = startup(v, a.reps)
        if "register" in parts:
            print(f"  {build}: registration", flush=True)
            r["register_instructions"] = register_instructions(v, pool)
        result["builds"][build] = r
    pool.shutdown()
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
