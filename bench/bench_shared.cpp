// SPDX-License-Identifier: MIT
// Benchmarks of the shared library as it ships, linked like any program.
//
// Groups, each meant to run in a process of its own (--benchmark_filter):
//   shared_fork/  fork + wait through the shared library, alternating with the
//                 C library's own fork in the same process (which, with the
//                 library loaded, runs this registry through its triple)
//   keep/         one prepare-only registration whose handler lives in the
//                 main program, in one shared object, or alternately in two:
//                 what making the handler's object permanent costs

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pair.h"

// In two shared objects of their own, linked by this program.
extern "C" void bench_handler_a();
extern "C" void bench_handler_b();

namespace {

using fork_fn = pid_t (*)();
using handler_fn = void (*)();

void noop() {
    asm volatile("");
}

fork_fn c_library_fork() {
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    return reinterpret_cast<fork_fn>(dlvsym(libc, "fork", PTFORK_LIBC_BASE));
}

void shared_fork_pair(benchmark::State &state) {
    fork_fn theirs = c_library_fork();
    if (theirs == nullptr) {
        state.SkipWithError("the C library's fork was not found");
        return;
    }
    fork_pair(state, fork, theirs, "libc");
}

// Registrations only grow the registry, so each case has a fixed count.
void keep(benchmark::State &state, handler_fn first, handler_fn second) {
    bool use_first = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_atfork(use_first ? first : second, nullptr, nullptr));
        use_first = !use_first;
    }
}

void keep_main_program(benchmark::State &state) {
    keep(state, noop, noop);
}
void keep_one_object(benchmark::State &state) {
    keep(state, bench_handler_a, bench_handler_a);
}
void keep_two_objects(benchmark::State &state) {
    keep(state, bench_handler_a, bench_handler_b);
}

}  // namespace

BENCHMARK(shared_fork_pair)->Name("shared_fork/pair_ours_vs_libc")->UseManualTime();
BENCHMARK(keep_main_program)->Name("keep/main_program")->Iterations(20000);
BENCHMARK(keep_one_object)->Name("keep/one_object")->Iterations(20000);
BENCHMARK(keep_two_objects)->Name("keep/two_objects_alternately")->Iterations(20000);

BENCHMARK_MAIN();
