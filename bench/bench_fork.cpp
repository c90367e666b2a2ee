// SPDX-License-Identifier: MIT
// Benchmarks over the real port, each beside the C library's own fork
// handling: __fork is the C library's fork, and __register_atfork records into
// the C library's registry (this binary's pthread_atfork is ours).
//
// Groups, each meant to run in a process of its own (--benchmark_filter):
//   fork/        fork + wait with N triples: bare __fork, ours, the C library's
//   register/    one registration at n, ours and the C library's alternating
//   threads/     prepare-only registrations from 1..8 threads at once
//   concurrent/  fork + wait from 4 threads while 2 threads register
//   heap/        heap bytes per recorded triple

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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

int ours_recorded = 0;
int libc_recorded = 0;

void grow_ours(int n) {
    for (; ours_recorded < n; ++ours_recorded) {
        pthread_atfork(noop, noop, noop);
    }
}

void grow_libc(int n) {
    for (; libc_recorded < n; ++libc_recorded) {
        __register_atfork(noop, noop, noop, static_cast<void *>(&__dso_handle));
    }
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
// Registration order is run order: the C library's registry stays empty until
// every benchmark of our fork has run, since our fork runs the C library's
// handlers too.

void fork_pair_empty(benchmark::State &state) {
    if (ours_recorded != 0 || libc_recorded != 0) {
        state.SkipWithError("registries must be empty");
        return;
    }
    fork_pair(state, ours_fork, libc_fork, "bare");
}

void fork_ours(benchmark::State &state) {
    if (libc_recorded != 0) {
        state.SkipWithError("the C library's registry must be empty");
        return;
    }
    grow_ours(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(fork_and_wait(ours_fork));
    }
}

void fork_libc(benchmark::State &state) {
    grow_libc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(fork_and_wait(libc_fork));
    }
}

void fork_bare(benchmark::State &state) {
    if (libc_recorded != 0) {
        state.SkipWithError("the C library's registry must be empty");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(fork_and_wait(libc_fork));
    }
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

// --- registrations from several threads ----------------------------------------
// Prepare-only, so that the lists do not grow behind the append walk and the
// figure shows the lock and the allocator alone.

void threads_ours(benchmark::State &state) {
    for (auto _ : state) {
        pthread_atfork(noop, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

void threads_libc(benchmark::State &state) {
    for (auto _ : state) {
        __register_atfork(noop, nullptr, nullptr, static_cast<void *>(&__dso_handle));
    }
    state.SetItemsProcessed(state.iterations());
}

// --- fork from several threads while others register ----------------------------

void concurrent(benchmark::State &state, pid_t (*duplicate)(), bool ours) {
    constexpr int forkers = 4, registrars = 2;
    constexpr long run_ns = 400000000;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<long> forks{0};
        std::vector<std::thread> threads;
        threads.reserve(forkers + registrars);
        for (int i = 0; i < registrars; ++i) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    if (ours) {
                        pthread_atfork(noop, nullptr, nullptr);
                    } else {
                        __register_atfork(noop, nullptr, nullptr,
                                          static_cast<void *>(&__dso_handle));
                    }
                    timespec pause{0, 500000};
                    nanosleep(&pause, nullptr);
                }
            });
        }
        long start = now_ns();
        for (int i = 0; i < forkers; ++i) {
            threads.emplace_back([&] {
                while (now_ns() - start < run_ns) {
                    if (fork_and_wait(duplicate)) {
                        forks.fetch_add(1);
                    }
                }
            });
        }
        for (size_t i = registrars; i < threads.size(); ++i) {
            threads[i].join();
        }
        stop.store(true);
        for (int i = 0; i < registrars; ++i) {
            threads[static_cast<size_t>(i)].join();
        }
        state.SetIterationTime(static_cast<double>(now_ns() - start) * 1e-9);
        state.counters["forks_per_s"] =
            benchmark::Counter(static_cast<double>(forks.load()), benchmark::Counter::kIsRate);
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

const int fork_sizes[] = {0, 1, 16, 256, 4096, 16384, 65536};

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("fork/pair_ours_vs_bare/0", fork_pair_empty)->UseManualTime();
    benchmark::RegisterBenchmark("fork/bare", fork_bare);
    for (int n : fork_sizes) {
        benchmark::RegisterBenchmark("fork/ours", fork_ours)->Arg(n);
    }
    for (int n : fork_sizes) {
        benchmark::RegisterBenchmark("fork/libc", fork_libc)->Arg(n);
    }
    benchmark::RegisterBenchmark("register/sweep", register_sweep)->Iterations(1);
    for (int t : {1, 2, 4, 8}) {
        benchmark::RegisterBenchmark("threads/ours", threads_ours)->Threads(t)->Iterations(2000);
    }
    for (int t : {1, 2, 4, 8}) {
        benchmark::RegisterBenchmark("threads/libc", threads_libc)->Threads(t)->Iterations(2000);
    }
    benchmark::RegisterBenchmark("concurrent/ours", concurrent, ours_fork, true)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("concurrent/libc", concurrent, libc_fork, false)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("heap/ours", heap, true)->Iterations(1);
    benchmark::RegisterBenchmark("heap/libc", heap, false)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
