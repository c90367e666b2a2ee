/* SPDX-License-Identifier: MIT */
/* A probe preloaded beside the library into programs written elsewhere. Its
 * constructor records two handler triples through pthread_atfork; every
 * handler appends "<pid> <event>" to the file named by PTFORK_PROBE_LOG, so a
 * checker can see which handlers ran in which process, in what order. The
 * first line of each loaded image also says whether pthread_atfork is this
 * library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *event) {
    const char *path = getenv("PTFORK_PROBE_LOG");
    if (path == NULL) {
        return;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), event);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (n > 0 && write(fd, line, (size_t)n) != n) {
            n = -1;
        }
        close(fd);
    }
}

static void prepare_1(void) {
    note("P1");
}
static void parent_1(void) {
    note("A1");
}
static void child_1(void) {
    note("C1");
}
static void prepare_2(void) {
    note("P2");
}
static void parent_2(void) {
    note("A2");
}
static void child_2(void) {
    note("C2");
}

__attribute__((constructor)) static void probe_start(void) {
    int (*registration)(void (*)(void), void (*)(void), void (*)(void)) = pthread_atfork;
    void *address = NULL;
    memcpy(&address, &registration, sizeof address);
    Dl_info info;
    int ours = dladdr(address, &info) != 0 && info.dli_fname != NULL &&
               strstr(info.dli_fname, "libptfork") != NULL;
    if (pthread_atfork(prepare_1, parent_1, child_1) != 0 ||
        pthread_atfork(prepare_2, parent_2, child_2) != 0) {
        note("I-failed");
        return;
    }
    note(ours ? "I-ours" : "I-not-ours");
}
