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
#include <sys/wait.h>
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

/* Empty handlers, out of line and distinct, so that no registry that merges
 * equal handlers could fold two registrations into one. Not every program
 * records all three. */
__attribute__((noinline, unused)) static void prepare(void) {
    __asm__ volatile("");
}
__attribute__((noinline, unused)) static void parent(void) {
    __asm__ volatile("");
}
__attribute__((noinline, unused)) static void child(void) {
    __asm__ volatile("");
}

/* The new process exits through this pointer, which the loader fills in at
 * start-up: a call through the procedure linkage table would bind _exit
 * lazily in every new process (the parent never calls it), some 680
 * instructions of the loader's symbol lookup, longer the more objects are
 * loaded, which would hide what fork itself costs there. */
__attribute__((unused)) static void (*volatile plain_exit)(int) = _exit;

/* One fork, whose new process exits at once, and its wait. */
static inline void plain_fork_and_wait(void) {
    pid_t pid = fork();
    if (pid == 0) {
        plain_exit(0);
    }
    if (pid < 0) {
        fail("fork");
    }
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, PLAIN_NAME ": the new process did not exit cleanly (%#x)\n", status);
        exit(1);
    }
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
