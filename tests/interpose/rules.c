/* SPDX-License-Identifier: MIT */
/* A program built without this library: its pthread_atfork is the one its
 * start-up files bring, which records through the C library's entry
 * __register_atfork. Each case records handlers, some of which record more
 * during a fork, then forks twice and prints what ran. Usage: rules CASE */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "report.h"

HANDLER(P1)
HANDLER(P2)
HANDLER(P3)
HANDLER(A1)
HANDLER(A2)
HANDLER(A3)
HANDLER(C1)
HANDLER(C2)
HANDLER(C3)

static int recorded;

/* A prepare handler that records a third triple, once. */
static void R(void) {
    note("R");
    if (!recorded) {
        recorded = 1;
        pthread_atfork(P3, A3, C3);
    }
}

/* A parent handler that appends another parent handler, once. */
static void Ar(void) {
    note("Ar");
    if (!recorded) {
        recorded = 1;
        pthread_atfork(NULL, A2, NULL);
    }
}

int main(int argc, char **argv) {
    const char *c = argc > 1 ? argv[1] : "";
    int ok = 1;
    if (strcmp(c, "order") == 0) {
        ok = pthread_atfork(P1, A1, C1) == 0 && pthread_atfork(P2, A2, C2) == 0;
    } else if (strcmp(c, "prepare-records-into-lists-in-use") == 0) {
        ok = pthread_atfork(P1, A1, C1) == 0 && pthread_atfork(R, A2, C2) == 0;
    } else if (strcmp(c, "prepare-records-into-empty-lists") == 0) {
        ok = pthread_atfork(R, NULL, NULL) == 0;
    } else if (strcmp(c, "parent-appends-to-its-own-list") == 0) {
        ok = pthread_atfork(P1, Ar, C1) == 0;
    } else {
        fprintf(stderr, "rules: unknown case '%s'\n", c);
        return 2;
    }
    if (!ok || fork_and_report() != 0 || fork_and_report() != 0) {
        return 1;
    }
    return 0;
}
