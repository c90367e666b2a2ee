// SPDX-License-Identifier: MIT
// Benchmarks over the real port, each beside the C library's own fork
// handling: __fork is the C library's fork, and __register_atfork records into
// the C library's registry (this binary's pthread_atfork is ours).
//
// Groups, each meant to run in a process of its own (--benchmark_filter):
//   fork/        fork + wait with nothing recorded, ours alternating with bare
//                __fork
//   register/    one registration at n, ours and the C library's alternating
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

#include <algorithm>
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

long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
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
// Registrations only accumulate, so one sweep times every registration from 0
// to 4096, ours and the C library's alternating at the same n, and reports
// the median over a window of 32 registrations around each sampled n.

const int sampled_n[] = {0, 16, 64, 256, 512, 1024, 2048, 4096};

void register_sweep(benchmark::State &state) {
    constexpr int window = 32;
    constexpr int last = 4096 + window;
    std::vector<long> ours(last), libc(last);
    for (auto _ : state) {
        for (int n = 0; n < last; ++n) {
            long t0 = now_ns();
            pthread_atfork(noop, noop, noop);
            long t1 = now_ns();
            __register_atfork(noop, noop, noop, static_cast<void *>(&__dso_handle));
            long t2 = now_ns();
            ours[static_cast<size_t>(n)] = t1 - t0;
            libc[static_cast<size_t>(n)] = t2 - t1;
        }
    }
    auto median = [&](std::vector<long> &v, int from) {
        std::vector<long> w(v.begin() + from, v.begin() + from + window);
        std::nth_element(w.begin(), w.begin() + window / 2, w.end());
        return static_cast<double>(w[window / 2]);
    };
    for (int n : sampled_n) {
        state.counters["ours_ns@" + std::to_string(n)] = median(ours, n);
        state.counters["libc_ns@" + std::to_string(n)] = median(libc, n);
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
