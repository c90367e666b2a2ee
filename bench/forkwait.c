/* SPDX-License-Identifier: MIT */
/* fork + wait as an outsider's program does it: the standard fork, whatever
 * the link line or LD_PRELOAD makes of it, and a new process that only exits.
 *
 * Usage: bench_forkwait [-n ROUNDS] [-w WARMUP] [-t IDLE_THREADS] [-r TRIPLES]
 * TRIPLES handler triples are recorded with pthread_atfork before the first
 * fork. Prints one JSON object: the median and mean round, and minor faults
 * per fork in the parent and in the new process.
 *
 * The new process's faults come from RUSAGE_CHILDREN, which the kernel adds
 * up from each child's own counters when it is waited for. A child that
 * reported its own getrusage through a pipe would miss what it faults after
 * the call (the pipe write, the exit path) and add what the report itself
 * costs: the stack pages and the lazily bound calls of getrusage and write,
 * which a child that only exits never touches. */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PLAIN_NAME "bench_forkwait"
#include "plain.h"

/* A hang is reported by the signal's default action: the driver sees the
 * process killed by SIGALRM. */
enum { TIME_LIMIT_S = 120 };

/* Kept out of line so that an instruction counter can be told to count this
 * function alone (callgrind's --toggle-collect). */
__attribute__((noinline)) void bench_fork_round(void) {
    plain_fork_and_wait();
}

static int by_value(const void *a, const void *b) {
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    long rounds = 300, warmup = 20, idle_threads = 0, triples = 0;
    int opt;
    while ((opt = getopt(argc, argv, "n:w:t:r:")) != -1) {
        switch (opt) {
            case 'n':
                rounds = count(optarg);
                break;
            case 'w':
                warmup = count(optarg);
                break;
            case 't':
                idle_threads = count(optarg);
                break;
            case 'r':
                triples = count(optarg);
                break;
            default:
                fprintf(stderr,
                        "usage: %s [-n ROUNDS] [-w WARMUP] [-t IDLE_THREADS] [-r TRIPLES]\n",
                        argv[0]);
                return 2;
        }
    }
    alarm(TIME_LIMIT_S);
    for (long i = 0; i < triples; i++) {
        if ((errno = pthread_atfork(prepare, parent, child)) != 0) {
            fail("pthread_atfork");
        }
    }
    start_idle_threads(idle_threads);
    /* Every duplication write-protects the parent's pages, so a plain array
     * would add a copy-on-write fault of its own to every round; one that the
     * new process never gets is never protected. */
    size_t bytes = sizeof(int64_t) * (size_t)(rounds > 0 ? rounds : 1);
    int64_t *times = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (times == MAP_FAILED) {
        fail("mmap");
    }
    if (madvise(times, bytes, MADV_DONTFORK) != 0) {
        fail("madvise");
    }
    memset(times, 0, bytes);
    /* Binds this program's own calls and faults in what the first forks
     * write, so that the counted rounds see only what every fork costs. */
    for (long i = 0; i < warmup; i++) {
        bench_fork_round();
    }
    struct rusage self0, children0, self1, children1;
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &children0);
    int64_t total = 0;
    for (long i = 0; i < rounds; i++) {
        int64_t t0 = now_ns();
        bench_fork_round();
        times[i] = now_ns() - t0;
        total += times[i];
    }
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_CHILDREN, &children1);
    qsort(times, (size_t)rounds, sizeof *times, by_value);
    double n = rounds > 0 ? (double)rounds : 1.0;
    double median = rounds == 0  ? 0.0
                    : rounds % 2 ? (double)times[rounds / 2]
                                 : ((double)times[rounds / 2 - 1] + (double)times[rounds / 2]) / 2;
    printf(
        "{\"rounds\": %ld, \"idle_threads\": %ld, \"triples\": %ld, \"median_ns\": %.1f, "
        "\"mean_ns\": %.1f, \"parent_minflt\": %.4f, \"child_minflt\": %.4f}\n",
        rounds, idle_threads, triples, median, (double)total / n,
        (double)(self1.ru_minflt - self0.ru_minflt) / n,
        (double)(children1.ru_minflt - children0.ru_minflt) / n);
    return 0;
}
