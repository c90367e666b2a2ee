// SPDX-License-Identifier: MIT
// The wrapper's own cost, with no duplication in it: the scripted platform's
// __fork returns a pid without duplicating, and reports other threads, so one
// fork() is the reads of the list heads, signals held back and given back
// (two pthread_sigmask calls) and one call per prepare and parent handler.
// fork takes no lock.

#include <benchmark/benchmark.h>

#include "ptfork.h"
#include "tests/support/scripted.h"

namespace {

long calls = 0;
void noop() {
    benchmark::DoNotOptimize(++calls);
}

int recorded = 0;

void wrapper_fork(benchmark::State &state) {
    for (; recorded < state.range(0); ++recorded) {
        pthread_atfork(noop, noop, noop);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(fork());
    }
    state.counters["handlers"] = static_cast<double>(2 * recorded);
}

}  // namespace

BENCHMARK(wrapper_fork)->Arg(0)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_MAIN();
