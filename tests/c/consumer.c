/* SPDX-License-Identifier: MIT */
/* A program built against the installed prefix: two triples, one fork; the
 * new process checks its own order, this one prints its own. */
#include <ptfork.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char seen[64];

static void note(const char *event) {
    if (seen[0] != '\0') {
        strcat(seen, " ");
    }
    strcat(seen, event);
}

static void p1(void) {
    note("P1");
}
static void p2(void) {
    note("P2");
}
static void a1(void) {
    note("A1");
}
static void a2(void) {
    note("A2");
}
static void c1(void) {
    note("C1");
}
static void c2(void) {
    note("C2");
}

int main(void) {
    if (pthread_atfork(p1, a1, c1) != 0 || __pthread_atfork(p2, a2, c2) != 0) {
        return 1;
    }
    alarm(30);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(strcmp(seen, "P2 P1 C1 C2") == 0 ? 0 : 1);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return 1;
    }
    puts(seen);
    return 0;
}
