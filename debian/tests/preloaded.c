/* SPDX-License-Identifier: MIT */
/* A plain threaded program, built without ptfork: it registers handlers
 * with the C library's pthread_atfork name and forks while another thread
 * runs. Exits 0 only if pthread_atfork and fork both come from the library
 * named on the command line (preloaded), and the handlers ran in the
 * standard order in both processes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../tests/install/handlers.h"

static int from(const char *name, const char *library) {
    Dl_info info;
    void *address = dlsym(RTLD_DEFAULT, name);
    return address != NULL && dladdr(address, &info) != 0 && strcmp(info.dli_fname, library) == 0;
}

static void *idle(void *unused) {
    (void)unused;
    pause();
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2 || !from("fork", argv[1]) || !from("pthread_atfork", argv[1])) {
        fprintf(stderr, "fork and pthread_atfork are not those of %s\n", argc == 2 ? argv[1] : "?");
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, idle, NULL) != 0 || pthread_atfork(p1, a1, c1) != 0 ||
        pthread_atfork(p2, a2, c2) != 0) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    alarm(30);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(strcmp(order, "PpcC") == 0 ? 0 : 3);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the new process saw the wrong order\n");
        return 1;
    }
    if (strcmp(order, "PpaA") != 0) {
        fprintf(stderr, "the parent saw %s\n", order);
        return 1;
    }
    printf("ok preloaded\n");
    return 0;
}
