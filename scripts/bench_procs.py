#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the plain programs of bench/ in separate processes, as a user would, and
writes their raw results as JSON for bench_report.py.

Usage: bench_procs.py BUILD_DIR OUT_JSON [--reps N] [--rounds N]

Variants of one program run interleaved, in an order that rotates from group
to group, so that machine noise and drift fall on all of them alike:
  libc     the program as built, against the C library alone
  empty    the same with an empty shared object preloaded (the control)
  preload  the same with the shared library preloaded
  static   the program linked with the static archive
Each fork group runs at one of several environment sizes: the environment
sits on the stack, whose pages the new process writes, so its size moves the
fault counts; the report averages over them.

Beside the times come counts that do not depend on the machine's load:
system calls (strace -f -c, as the difference of two runs that differ only in
the work counted) and instructions (callgrind, counting inside the measured
function alone).
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ENV_SIZES = [256 + 512 * k for k in range(8)]
IDLE = [0, 3]
REGISTRANTS = [1, 2, 4, 8]
KINDS = ["prepare", "triple"]
REGISTER_TOTAL = 4096
# Per the units the report gives them in.
SYSCALL_REGISTRATIONS = 1000
SYSCALL_FORKS = 100
COUNTED_REGISTRATIONS = 1000
COUNTED_FORKS = 50
# Generous: a run takes well under a second; a hang is a failure, not a wait.
TIMEOUT_S = 300


class Variants:
    def __init__(self, build):
        bench = os.path.join(build, "bench")
        self.paths = {
            "forkwait": os.path.join(bench, "bench_forkwait"),
            "forkwait_static": os.path.join(bench, "bench_forkwait_static"),
            "register": os.path.join(bench, "bench_register"),
            "register_static": os.path.join(bench, "bench_register_static"),
        }
        self.preloads = {
            "empty": os.path.abspath(os.path.join(bench, "libbench_empty.so")),
            "preload": os.path.abspath(os.path.join(build, "libptfork.so.1")),
        }
        for path in list(self.paths.values()) + list(self.preloads.values()):
            if not os.path.exists(path):
                sys.exit(f"bench_procs: {path} is missing: build the bench_programs target")

    def command(self, program, variant):
        """(argv[0], the preload or None) of a variant."""
        if variant == "static":
            return self.paths[program + "_static"], None
        return self.paths[program], self.preloads.get(variant)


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


def run(argv, env, what):
    try:
        p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        sys.exit(f"bench_procs: {what} hung (over {TIMEOUT_S} s)")
    if p.returncode != 0:
        how = f"signal {-p.returncode}" if p.returncode < 0 else f"status {p.returncode}"
        sys.exit(f"bench_procs: {what} failed ({how}): {p.stderr.strip()}")
    return p


def run_json(argv, env, what):
    return json.loads(run(argv, env, what).stdout)


def rotated(items, shift):
    shift %= len(items)
    return items[shift:] + items[:shift]


def fork_runs(v, reps, rounds):
    variants = ["libc", "empty", "preload", "static"]
    out, group = [], 0
    for rep in range(reps):
        for size in ENV_SIZES:
            for idle in IDLE:
                for variant in rotated(variants, group):
                    program, preload = v.command("forkwait", variant)
                    r = run_json([program, "-n", str(rounds), "-t", str(idle)],
                                 environment(program, preload, size),
                                 f"fork + wait ({variant}, {idle} idle threads)")
                    r.update(variant=variant, env_bytes=size, rep=rep, group=group)
                    out.append(r)
                group += 1
    return out


def register_runs(v, reps):
    variants = ["libc", "preload", "static"]
    out, group = [], 0
    for rep in range(reps):
        for kind in KINDS:
            for idle in IDLE:
                for registrants in REGISTRANTS:
                    for variant in rotated(variants, group):
                        program, preload = v.command("register", variant)
                        r = run_json([program, "-n", str(REGISTER_TOTAL), "-r", str(registrants),
                                      "-t", str(idle), "-k", kind],
                                     environment(program, preload, 1024),
                                     f"registration ({variant}, {kind}, {registrants} threads)")
                        r.update(variant=variant, rep=rep, group=group)
                        out.append(r)
                    group += 1
    return out


STRACE_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


def syscalls(program, preload, args, what):
    """System call name -> calls, from the program and every process it forks."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "strace")
        argv = [shutil.which("strace"), "-f", "-c", "-o", out]
        if preload:
            # For the traced program alone, not for strace itself.
            argv += ["-E", f"LD_PRELOAD={preload}"]
        run(argv + ["--", program] + args, environment(program, None, 1024), what)
        counts = {}
        with open(out) as f:
            for line in f:
                m = STRACE_LINE.match(line)
                # pause is where the idle threads park, racing the exit.
                if m and m.group(2) not in ("total", "pause"):
                    counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
        return counts


def difference(more, fewer):
    names = set(more) | set(fewer)
    return {n: more.get(n, 0) - fewer.get(n, 0) for n in sorted(names)
            if more.get(n, 0) != fewer.get(n, 0)}


def syscall_counts(v):
    out = {"register": [], "fork": []}
    for kind in KINDS:
        for idle in IDLE:
            for variant in ["libc", "preload", "static"]:
                program, preload = v.command("register", variant)
                base = ["-r", "1", "-t", str(idle), "-k", kind]
                what = f"strace of registration ({variant}, {kind}, {idle} idle)"
                more = syscalls(program, preload, ["-n", str(SYSCALL_REGISTRATIONS)] + base, what)
                fewer = syscalls(program, preload, ["-n", "0"] + base, what)
                d = difference(more, fewer)
                out["register"].append(dict(variant=variant, kind=kind, idle_threads=idle,
                                            registrations=SYSCALL_REGISTRATIONS, calls=d,
                                            total=sum(d.values())))
    for idle in IDLE:
        for variant in ["libc", "empty", "preload", "static"]:
            program, preload = v.command("forkwait", variant)
            base = ["-w", "5", "-t", str(idle)]
            what = f"strace of fork + wait ({variant}, {idle} idle)"
            more = syscalls(program, preload, ["-n", str(SYSCALL_FORKS)] + base, what)
            fewer = syscalls(program, preload, ["-n", "0"] + base, what)
            d = difference(more, fewer)
            out["fork"].append(dict(variant=variant, idle_threads=idle, forks=SYSCALL_FORKS,
                                    calls=d, total=sum(d.values())))
    return out


def callgrind_totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return 0


def instructions(program, preload, args, function, what):
    """Instructions counted inside `function`: (the main process's total, each
    forked process's total)."""
    with tempfile.TemporaryDirectory() as tmp:
        argv = [shutil.which("valgrind"), "--tool=callgrind", "--quiet", f"--toggle-collect={function}",
                f"--callgrind-out-file={tmp}/cg.%p", program] + args
        env = environment(program, preload, 1024)
        if preload:
            env["LD_PRELOAD"] = preload
        env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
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
        main = os.path.join(tmp, f"cg.{p.pid}")
        children = [callgrind_totals(f) for f in glob.glob(os.path.join(tmp, "cg.*")) if f != main]
        return callgrind_totals(main), children


def instruction_counts(v):
    out = {"register": [], "fork": []}
    for kind in KINDS:
        for idle in IDLE:
            for variant in ["libc", "preload", "static"]:
                program, preload = v.command("register", variant)
                total, _ = instructions(
                    program, preload,
                    ["-n", str(COUNTED_REGISTRATIONS), "-r", "1", "-t", str(idle), "-k", kind],
                    "bench_register_batch", f"registration ({variant}, {kind}, {idle} idle)")
                out["register"].append(dict(variant=variant, kind=kind, idle_threads=idle,
                                            registrations=COUNTED_REGISTRATIONS,
                                            per_registration=total / COUNTED_REGISTRATIONS))
    for idle in IDLE:
        for variant in ["libc", "empty", "preload", "static"]:
            program, preload = v.command("forkwait", variant)
            total, children = instructions(
                program, preload, ["-n", str(COUNTED_FORKS), "-w", "0", "-t", str(idle)],
                "bench_fork_round", f"fork + wait ({variant}, {idle} idle)")
            children.sort()
            out["fork"].append(dict(
                variant=variant, idle_threads=idle, forks=COUNTED_FORKS,
                parent_per_fork=total / COUNTED_FORKS,
                child_median=children[len(children) // 2] if children else None))
    return out


def perf_counts_instructions():
    """Whether this machine's perf counts instructions (virtual machines often
    do not). Callgrind's counts are the report's either way: they repeat
    exactly and do not depend on the machine."""
    perf = shutil.which("perf")
    if not perf:
        return False
    p = subprocess.run([perf, "stat", "-x,", "-e", "instructions:u", "true"],
                       capture_output=True, text=True, timeout=60)
    return p.returncode == 0 and "not supported" not in p.stderr and "instructions" in p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--rounds", type=int, default=200)
    a = ap.parse_args()
    v = Variants(a.build)
    result = {"reps": a.reps, "rounds": a.rounds, "env_sizes": ENV_SIZES,
              "register_total": REGISTER_TOTAL,
              "perf_instructions": perf_counts_instructions()}
    print("  fork + wait, interleaved", flush=True)
    result["fork"] = fork_runs(v, a.reps, a.rounds)
    print("  registration, interleaved", flush=True)
    result["register"] = register_runs(v, a.reps)
    if shutil.which("strace"):
        print("  system calls", flush=True)
        result["syscalls"] = syscall_counts(v)
    if shutil.which("valgrind"):
        print("  instructions", flush=True)
        result["instructions"] = instruction_counts(v)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
