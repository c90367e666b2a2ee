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

// In two shared objects of their own, linked by this program.
extern "C" void bench_handler_a();
extern "C" void bench_handler_b();

namespace {

using fork_fn = pid_t (*)();
using handler_fn = void (*)();

void noop() {
    asm volatile("");
}

long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

bool fork_and_wait(fork_fn duplicate) {
    pid_t pid = duplicate();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid;
}

fork_fn c_library_fork() {
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
#if defined(__x86_64__)
    const char *base = "GLIBC_2.2.5";
#else
    const char *base = "GLIBC_2.0";
#endif
    return reinterpret_cast<fork_fn>(dlvsym(libc, "fork", base));
}

void shared_fork_pair(benchmark::State &state) {
    fork_fn theirs = c_library_fork();
    if (theirs == nullptr) {
        state.SkipWithError("the C library's fork was not found");
        return;
    }
    long ours = 0, libc = 0;
    bool ours_first = false;
    for (auto _ : state) {
        long t0 = now_ns();
        fork_and_wait(ours_first ? fork : theirs);
        long t1 = now_ns();
        fork_and_wait(ours_first ? theirs : fork);
        long t2 = now_ns();
        long ours_ns = ours_first ? t1 - t0 : t2 - t1;
        ours += ours_ns;
        libc += ours_first ? t2 - t1 : t1 - t0;
        ours_first = !ours_first;
        state.SetIterationTime(static_cast<double>(ours_ns) * 1e-9);
    }
    state.counters["ours_ns"] = static_cast<double>(ours) / static_cast<double>(state.iterations());
    state.counters["libc_ns"] = static_cast<double>(libc) / static_cast<double>(state.iterations());
    state.counters["ratio"] = static_cast<double>(ours) / static_cast<double>(libc);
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
