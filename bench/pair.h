// SPDX-License-Identifier: MIT
// fork + wait through two functions in turn, in one process, for the ratio of
// the two: which goes first alternates, so that neither always pays for the
// previous child's teardown. The iteration time is the first function's.
#ifndef PTFORK_BENCH_PAIR_H
#define PTFORK_BENCH_PAIR_H

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

inline long pair_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

inline bool fork_and_wait(pid_t (*duplicate)()) {
    pid_t pid = duplicate();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid;
}

// Counters: ours_ns, <other>_ns and ratio (ours over other).
inline void fork_pair(benchmark::State &state, pid_t (*ours_fork)(), pid_t (*other_fork)(),
                      const std::string &other) {
    long ours = 0, theirs = 0;
    bool ours_first = false;
    for (auto _ : state) {
        long t0 = pair_now_ns();
        fork_and_wait(ours_first ? ours_fork : other_fork);
        long t1 = pair_now_ns();
        fork_and_wait(ours_first ? other_fork : ours_fork);
        long t2 = pair_now_ns();
        long ours_ns = ours_first ? t1 - t0 : t2 - t1;
        ours += ours_ns;
        theirs += ours_first ? t2 - t1 : t1 - t0;
        ours_first = !ours_first;
        state.SetIterationTime(static_cast<double>(ours_ns) * 1e-9);
    }
    auto per = [&](long total) {
        return static_cast<double>(total) / static_cast<double>(state.iterations());
    };
    state.counters["ours_ns"] = per(ours);
    state.counters[other + "_ns"] = per(theirs);
    state.counters["ratio"] = static_cast<double>(ours) / static_cast<double>(theirs);
}

#endif
