/* SPDX-License-Identifier: MIT */
/* Linked into the linked test program ahead of the library, so that its
 * constructor runs first: with PTFORK_TEST_RACE_START set, it starts threads
 * that open and close streams without pause while the library loads. */
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

enum { racer_count = 4 };
static int running;

static void *open_and_close_streams(void *unused) {
    (void)unused;
    char bytes[8];
    FILE *open_now[16];
    __atomic_fetch_add(&running, 1, __ATOMIC_RELAXED);
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            open_now[i] = fmemopen(bytes, sizeof bytes, "r");
        }
        for (int i = 0; i < 16; ++i) {
            if (open_now[i] != NULL) {
                fclose(open_now[i]);
            }
        }
    }
    return NULL;
}

__attribute__((constructor)) static void start_racers(void) {
    if (getenv("PTFORK_TEST_RACE_START") == NULL) {
        return;
    }
    for (int i = 0; i < racer_count; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, open_and_close_streams, NULL) != 0) {
            return;
        }
        pthread_detach(t);
    }
    while (__atomic_load_n(&running, __ATOMIC_RELAXED) < racer_count) {
        sched_yield();
    }
}

int racer_threads_running(void) {
    return __atomic_load_n(&running, __ATOMIC_RELAXED);
}
