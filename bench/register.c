/* SPDX-License-Identifier: MIT */
/* pthread_atfork from several threads at once, as an outsider's program calls
 * it: the C library's own, or whichever one LD_PRELOAD or the link line puts
 * in its place.
 *
 * Usage: bench_register [-n TOTAL] [-r REGISTRANTS] [-t IDLE_THREADS] [-k prepare|triple|block]
 * TOTAL registrations are shared out among REGISTRANTS threads (the first is
 * the main thread, so one registrant and no idle thread is a process with one
 * thread). Prints one JSON object: the wall time from the common start to the
 * last registrant's end, each registrant's mean cost, the minor faults the
 * registrations took, and how often a registrant slept in them: its voluntary
 * context switches (RUSAGE_THREAD) over its own registrations alone, which is
 * what waits in the kernel for a lock cost, counted without tracing.
 * -k block registers nothing: each call is replaced by one allocation of a
 * registration's block (three nodes of two pointers), never freed, which is
 * what a registry that allocates per registration cannot do without. */
#define _GNU_SOURCE

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define PLAIN_NAME "bench_register"
#include "plain.h"

enum { TIME_LIMIT_S = 120, MAX_REGISTRANTS = 64 };

struct registrant {
    long count;
    int64_t start_ns, end_ns;
    long sleeps;
};

static atomic_long arrived, finished;
static long registrants = 1;
static int triples, blocks;

/* Kept out of line so that an instruction counter can be told to count this
 * function alone (callgrind's --toggle-collect). */
__attribute__((noinline)) void bench_register_batch(long n) {
    for (long i = 0; i < n; i++) {
        if (blocks) {
            void *volatile block = malloc(6 * sizeof(void *));
            if (block == NULL) {
                fail("malloc");
            }
            continue;
        }
        int err =
            triples ? pthread_atfork(prepare, parent, child) : pthread_atfork(prepare, NULL, NULL);
        if (err != 0) {
            errno = err;
            fail("pthread_atfork");
        }
    }
}

static void *run(void *arg) {
    struct registrant *self = arg;
    /* A spinning start: threads woken from a sleep would start tens of
     * microseconds apart, as long as a whole batch of the C library's. The
     * yield lets a machine with fewer cores than threads get them all there. */
    atomic_fetch_add(&arrived, 1);
    while (atomic_load(&arrived) < registrants) {
        sched_yield();
    }
    struct rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    self->start_ns = now_ns();
    bench_register_batch(self->count);
    self->end_ns = now_ns();
    getrusage(RUSAGE_THREAD, &after);
    self->sleeps = after.ru_nvcsw - before.ru_nvcsw;
    atomic_fetch_add(&finished, 1);
    return NULL;
}

int main(int argc, char **argv) {
    long total = 4096, idle_threads = 0;
    int opt;
    while ((opt = getopt(argc, argv, "n:r:t:k:")) != -1) {
        switch (opt) {
            case 'n':
                total = count(optarg);
                break;
            case 'r':
                registrants = count(optarg);
                break;
            case 't':
                idle_threads = count(optarg);
                break;
            case 'k':
                if (strcmp(optarg, "prepare") != 0 && strcmp(optarg, "triple") != 0 &&
                    strcmp(optarg, "block") != 0) {
                    fprintf(stderr, "bench_register: -k takes prepare, triple or block\n");
                    return 2;
                }
                triples = strcmp(optarg, "triple") == 0;
                blocks = strcmp(optarg, "block") == 0;
                break;
            default:
                fprintf(stderr,
                        "usage: %s [-n TOTAL] [-r REGISTRANTS] [-t IDLE_THREADS] "
                        "[-k prepare|triple|block]\n",
                        argv[0]);
                return 2;
        }
    }
    if (registrants < 1 || registrants > MAX_REGISTRANTS) {
        fprintf(stderr, "bench_register: 1 to %d registrants\n", MAX_REGISTRANTS);
        return 2;
    }
    alarm(TIME_LIMIT_S);
    start_idle_threads(idle_threads);
    struct registrant each[MAX_REGISTRANTS];
    pthread_t threads[MAX_REGISTRANTS];
    for (long i = 0; i < registrants; i++) {
        each[i].count = total / registrants + (i < total % registrants);
    }
    for (long i = 1; i < registrants; i++) {
        if ((errno = pthread_create(&threads[i], NULL, run, &each[i])) != 0) {
            fail("pthread_create");
        }
    }
    /* The faults counted are the registrations' alone: the other registrants
     * have started (and faulted in their stacks) before, and have not yet
     * begun to exit after. */
    while (atomic_load(&arrived) < registrants - 1) {
        sched_yield();
    }
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    run(&each[0]);
    while (atomic_load(&finished) < registrants) {
        sched_yield();
    }
    getrusage(RUSAGE_SELF, &after);
    for (long i = 1; i < registrants; i++) {
        if ((errno = pthread_join(threads[i], NULL)) != 0) {
            fail("pthread_join");
        }
    }
    int64_t first = each[0].start_ns, last = each[0].end_ns;
    double cost = 0;
    long sleeps = 0;
    for (long i = 0; i < registrants; i++) {
        sleeps += each[i].sleeps;
        first = each[i].start_ns < first ? each[i].start_ns : first;
        last = each[i].end_ns > last ? each[i].end_ns : last;
        if (each[i].count > 0) {
            cost += (double)(each[i].end_ns - each[i].start_ns) / (double)each[i].count;
        }
    }
    double wall = (double)(last - first);
    printf(
        "{\"total\": %ld, \"registrants\": %ld, \"idle_threads\": %ld, \"kind\": \"%s\", "
        "\"wall_ns\": %.0f, \"per_second\": %.1f, \"registration_ns\": %.2f, "
        "\"minflt\": %ld, \"sleeps\": %ld}\n",
        total, registrants, idle_threads,
        blocks    ? "block"
        : triples ? "triple"
                  : "prepare",
        wall, wall > 0 ? (double)total / wall * 1e9 : 0.0, cost / (double)registrants,
        after.ru_minflt - before.ru_minflt, sleeps);
    return 0;
}
