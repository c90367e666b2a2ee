/* SPDX-License-Identifier: MIT */
/* fork + wait from several threads while others register, as an outsider's
 * program does both: the standard fork and pthread_atfork, whatever the link
 * line or LD_PRELOAD makes of them.
 *
 * Usage: bench_forkreg [-f FORKERS] [-g REGISTRARS] [-d MILLISECONDS]
 * Each registrar records a prepare handler, then sleeps half a millisecond,
 * until the forkers have run for the time given. Prints one JSON object: the
 * forks per second, and the registrations made meanwhile. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PLAIN_NAME "bench_forkreg"
#include "plain.h"

/* Past the run, the time a hang is given before SIGALRM reports it. */
enum { GRACE_S = 10, MAX_THREADS = 32 };

static atomic_long forks, registrations, arrived;
static atomic_int go, stop;
static long forkers = 4, registrars = 2;
static int64_t run_ns = 300000000;
static _Atomic int64_t start_ns;

/* Every thread starts its work once all have arrived, so that the forkers'
 * window holds the registrars' work from its first moment. */
static void arrive(void) {
    atomic_fetch_add(&arrived, 1);
    while (!atomic_load(&go)) {
        sched_yield();
    }
}

static void *register_loop(void *unused) {
    (void)unused;
    arrive();
    while (!atomic_load(&stop)) {
        if ((errno = pthread_atfork(prepare, NULL, NULL)) != 0) {
            fail("pthread_atfork");
        }
        atomic_fetch_add(&registrations, 1);
        struct timespec pause = {0, 500000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static void *fork_loop(void *unused) {
    (void)unused;
    arrive();
    while (now_ns() - atomic_load(&start_ns) < run_ns) {
        plain_fork_and_wait();
        atomic_fetch_add(&forks, 1);
    }
    return NULL;
}

int main(int argc, char **argv) {
    int opt;
    while ((opt = getopt(argc, argv, "f:g:d:")) != -1) {
        switch (opt) {
            case 'f':
                forkers = count(optarg);
                break;
            case 'g':
                registrars = count(optarg);
                break;
            case 'd':
                run_ns = (int64_t)count(optarg) * 1000000;
                break;
            default:
                fprintf(stderr, "usage: %s [-f FORKERS] [-g REGISTRARS] [-d MILLISECONDS]\n",
                        argv[0]);
                return 2;
        }
    }
    if (forkers < 1 || forkers + registrars > MAX_THREADS) {
        fprintf(stderr, "bench_forkreg: 1 or more forkers, %d threads in all\n", MAX_THREADS);
        return 2;
    }
    alarm((unsigned)(run_ns / 1000000000) + GRACE_S);
    pthread_t threads[MAX_THREADS];
    for (long i = 0; i < forkers + registrars; i++) {
        if ((errno = pthread_create(&threads[i], NULL, i < forkers ? fork_loop : register_loop,
                                    NULL)) != 0) {
            fail("pthread_create");
        }
    }
    /* The window opens when the last thread has arrived. */
    while (atomic_load(&arrived) < forkers + registrars) {
        sched_yield();
    }
    atomic_store(&start_ns, now_ns());
    atomic_store(&go, 1);
    for (long i = 0; i < forkers; i++) {
        if ((errno = pthread_join(threads[i], NULL)) != 0) {
            fail("pthread_join");
        }
    }
    int64_t elapsed = now_ns() - atomic_load(&start_ns);
    atomic_store(&stop, 1);
    for (long i = forkers; i < forkers + registrars; i++) {
        if ((errno = pthread_join(threads[i], NULL)) != 0) {
            fail("pthread_join");
        }
    }
    printf(
        "{\"forkers\": %ld, \"registrars\": %ld, \"forks\": %ld, \"forks_per_s\": %.1f, "
        "\"registrations\": %ld}\n",
        forkers, registrars, atomic_load(&forks),
        elapsed > 0 ? (double)atomic_load(&forks) / (double)elapsed * 1e9 : 0.0,
        atomic_load(&registrations));
    return 0;
}
