/* SPDX-License-Identifier: MIT */
/* Known handlers for ptfork-trace's test: `traced slow` forks once, with a
 * parent handler that sleeps 300 ms; `traced stuck` forks once, with a child
 * handler that never returns: the parent waits 4 seconds for the new
 * process, then kills it and exits 0. An alarm bounds every process. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

void quick_prepare(void) {}
void slow_parent(void) {
    struct timespec pause = {0, 300000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}
void quick_child(void) {}
void stuck_child(void) {
    for (;;) {
        pause();
    }
}

int main(int argc, char **argv) {
    alarm(30);
    int stuck = argc == 2 && strcmp(argv[1], "stuck") == 0;
    if (argc != 2 || (!stuck && strcmp(argv[1], "slow") != 0)) {
        fprintf(stderr, "usage: %s slow|stuck\n", argv[0]);
        return 2;
    }
    if (pthread_atfork(quick_prepare, slow_parent, stuck ? stuck_child : quick_child) != 0) {
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    if (stuck) {
        sleep(4);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1;
    }
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
