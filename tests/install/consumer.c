/* SPDX-License-Identifier: MIT */
/* A C program built against the installed library. It checks that fork and
 * both registration names are the library's and that the handlers run in the
 * standard order in both processes. Exits 0 when all is well. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ptfork.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handlers.h"

/* The C library's own fork, under its second name. */
extern pid_t __fork(void);

/* "shared": fork must come from libptfork.so; "static": from this program;
 * "fully-static": everything is this program, so fork must merely not be the
 * C library's. */
static int fork_is_ours(const char *how) {
    if (strcmp(how, "fully-static") == 0) {
        return (void *)&fork != (void *)&__fork;
    }
    Dl_info fork_info, main_info;
    if (dladdr((void *)&fork, &fork_info) == 0 || dladdr((void *)&note, &main_info) == 0) {
        return 0;
    }
    if (strcmp(how, "shared") == 0) {
        return strstr(fork_info.dli_fname, "libptfork.so") != NULL;
    }
    return fork_info.dli_fbase == main_info.dli_fbase;
}

int main(int argc, char **argv) {
    if (argc != 2 || !fork_is_ours(argv[1])) {
        fprintf(stderr, "fork does not come from the library as linked\n");
        return 1;
    }
    if (pthread_atfork(p1, a1, c1) != 0 || __pthread_atfork(p2, a2, c2) != 0) {
        fprintf(stderr, "registration failed\n");
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        _exit(strcmp(order, "PpcC") == 0 ? 0 : 3);
    }
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    int status = 0;
    alarm(30);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "child saw the wrong order\n");
        return 1;
    }
    if (strcmp(order, "PpaA") != 0) {
        fprintf(stderr, "parent saw %s\n", order);
        return 1;
    }
    printf("ok %s\n", argv[1]);
    return 0;
}
