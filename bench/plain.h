/* SPDX-License-Identifier: MIT */
/* What the plain benchmark programs share. Each defines PLAIN_NAME, its name
 * in messages, before including this. */
#ifndef PTFORK_BENCH_PLAIN_H
#define PTFORK_BENCH_PLAIN_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* 64 bits on every architecture: a 32-bit long holds two seconds. */
static inline int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static inline void fail(const char *what) {
    fprintf(stderr, PLAIN_NAME ": %s: %s\n", what, strerror(errno));
    exit(1);
}

static inline long count(const char *text) {
    char *end = NULL;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) {
        fprintf(stderr, PLAIN_NAME ": not a count: %s\n", text);
        exit(2);
    }
    return value;
}

/* Each idle thread writes a byte here once started. */
static int plain_started[2];

static inline void *plain_idle(void *unused) {
    (void)unused;
    if (write(plain_started[1], "", 1) != 1) {
        fail("write");
    }
    for (;;) {
        pause();
    }
    return NULL;
}

/* Returns once every thread has started: their own start-up system calls are
 * then behind them, and fall outside what a system call count measures; one
 * read per byte makes the wait's own calls the same in every run. */
static inline void start_idle_threads(long n) {
    if (pipe(plain_started) != 0) {
        fail("pipe");
    }
    for (long i = 0; i < n; i++) {
        pthread_t thread;
        if ((errno = pthread_create(&thread, NULL, plain_idle, NULL)) != 0) {
            fail("pthread_create");
        }
    }
    for (long i = 0; i < n; i++) {
        char byte = 0;
        if (read(plain_started[0], &byte, 1) != 1) {
            fail("read");
        }
    }
}

#endif
