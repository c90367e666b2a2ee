// SPDX-License-Identifier: MIT
// Benchmarks over the real port, each beside the C library's own fork
// handling: __fork is the C library's fork, and __register_atfork records into
// the C library's registry (this binary's pthread_atfork is ours).
//
// Groups, each meant to run in a process of its own (--benchmark_filter):
//   fork/        fork + wait with nothing recorded, ours alternating with bare
//                __fork
//   register/    one registration at n, ours and the C library's in turn
//   heap/        heap bytes per recorded triple
// What fork costs per recorded triple, registration from several threads and
// forks while others register are measured in separate programs, as a user
// runs them (bench/*.c, scripts/bench_procs.py), beside the C library's.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pair.h"
#include "platform/platform.h"
#include "ptfork.h"

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void *dso_handle);
extern "C" void *__dso_handle;

namespace {

// Handlers do nothing, so that the figures are the cost of running them; the
// empty asm keeps the compiler from folding them together.
void noop() {
    asm volatile("");
}

pid_t ours_fork() {
    return fork();
}
pid_t libc_fork() {
    return __fork();
}

// --- fork + wait ------------------------------------------------------------

// Run in a process of its own, before anything is recorded.
void fork_pair_empty(benchmark::State &state) {
    fork_pair(state, ours_fork, libc_fork, "bare");
}

// --- one registration at n ----------------------------------------------------
// Registrations only accumulate, so one sweep times every window of 32
// registrations from 0 to 4096 as a whole, ours and the C library's in turn
// at the same n (which goes first alternates), and reports each window's mean
// registration: a single registration is shorter than the timer's step.

void register_sweep(benchmark::State &state) {
    constexpr int window = 32;
    constexpr int last = 4096;
    auto batch = [](bool ours) {
        long t0 = pair_now_ns();
        for (int i = 0; i < window; ++i) {
            if (ours) {
                pthread_atfork(noop, noop, noop);
            } else {
                __register_atfork(noop, noop, noop, static_cast<void *>(&__dso_handle));
            }
        }
        return static_cast<double>(pair_now_ns() - t0) / window;
    };
    // Kept apart until the sweep ends: a counter's name is an allocation,
    // which would disturb the next window's.
    std::vector<double> ours, libc;
    ours.reserve(last / window + 1);
    libc.reserve(last / window + 1);
    for (auto _ : state) {
        for (int n = 0; n <= last; n += window) {
            bool ours_first = (n / window) % 2 == 0;
            double first = batch(ours_first);
            double second = batch(!ours_first);
            ours.push_back(ours_first ? first : second);
            libc.push_back(ours_first ? second : first);
        }
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        state.counters["ours_ns@" + std::to_string(i * window)] = ours[i];
        state.counters["libc_ns@" + std::to_string(i * window)] = libc[i];
    }
}

// --- heap per triple -----------------------------------------------------------------

void heap(benchmark::State &state, bool ours) {
    constexpr int triples = 10000;
    for (auto _ : state) {
        struct mallinfo2 before = mallinfo2();
        for (int i = 0; i < triples; ++i) {
            if (ours) {
                pthread_atfork(noop, noop, noop);
            } else {
                __register_atfork(noop, noop, noop, static_cast<void *>(&__dso_handle));
            }
        }
        struct mallinfo2 after = mallinfo2();
        double used = static_cast<double>((after.uordblks + after.hblkhd) -
                                          (before.uordblks + before.hblkhd));
        state.counters["bytes_per_triple"] = used / triples;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Google Benchmark keeps every registration until the process ends, which
    // the analyzer cannot see through its registry.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    benchmark::RegisterBenchmark("fork/pair_ours_vs_bare/0", fork_pair_empty)->UseManualTime();
    benchmark::RegisterBenchmark("register/sweep", register_sweep)->Iterations(1);
    for (bool ours : {true, false}) {
        benchmark::RegisterBenchmark(ours ? "heap/ours" : "heap/libc", heap, ours)->Iterations(1);
    }
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
