/* SPDX-License-Identifier: MIT */
/* A program for `info atfork` to inspect, built static, linked and
 * preloaded: two registrations, the first with a handler for each phase
 * (on_prepare, on_parent, on_child), the second with a prepare and a child
 * handler (late_prepare, late_child), then one fork.
 *   inspected fork   the fork's handlers each return: the debugger stops
 *                    the program in on_prepare and at the end, in
 *                    done_forking;
 *   inspected hang   the new process's first child handler never returns:
 *                    the program prints "hung PID" and waits for that new
 *                    process, which the test inspects and kills, and exits
 *                    0 once it is reaped, killed by SIGKILL;
 *   inspected two    two threads fork at once: the other thread stays in
 *                    late_prepare, and the main thread, once it is there,
 *                    forks and calls both_inside from on_prepare, where the
 *                    debugger stops it and kills the program. The program
 *                    prints "fact main TID" and "fact other TID".
 * Exit 0: passed; anything else, or a hang (an alarm bounds each process),
 * is a failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char *what) {
    fprintf(stderr, "FAIL (pid %d): %s\n", (int)getpid(), what);
    _exit(1);
}

static int hang, two;
static __thread int is_other;
static sem_t other_inside, never;
static int ran_prepare, ran_parent, ran_child, ran_late_prepare, ran_late_child;

/* Where the debugger stops the main thread of `two`. */
__attribute__((noinline)) void both_inside(void) {
    __asm__ volatile("" ::: "memory");
}

void on_prepare(void) {
    ++ran_prepare;
    if (two && !is_other) {
        both_inside();
        fail("both_inside returned: no debugger stopped the program");
    }
}
void on_parent(void) {
    ++ran_parent;
}
void on_child(void) {
    ++ran_child;
    if (hang) {
        /* Stuck, as a new process whose handler waits for a lock that a
         * gone thread held: it lets any process of its user attach
         * (where ptrace is limited to descendants), and the test kills it
         * (the alarm, if the test never does). */
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        alarm(120);
        for (;;) {
            pause();
        }
    }
}
void late_prepare(void) {
    ++ran_late_prepare;
    if (two && is_other) {
        sem_post(&other_inside);
        while (sem_wait(&never) != 0) {
        }
    }
}
void late_child(void) {
    ++ran_late_child;
}

/* Where the debugger stops the program once the fork is over. */
__attribute__((noinline)) void done_forking(void) {
    __asm__ volatile("" ::: "memory");
}

static void *other_forks(void *unused) {
    (void)unused;
    is_other = 1;
    printf("fact other %ld\n", (long)syscall(SYS_gettid));
    fflush(stdout);
    fork();
    fail("the other thread's fork returned");
    return NULL;
}

int main(int argc, char **argv) {
    alarm(120);
    if (argc != 2 || (strcmp(argv[1], "fork") != 0 && strcmp(argv[1], "hang") != 0 &&
                      strcmp(argv[1], "two") != 0)) {
        fprintf(stderr, "usage: %s fork|hang|two\n", argv[0]);
        return 2;
    }
    hang = strcmp(argv[1], "hang") == 0;
    two = strcmp(argv[1], "two") == 0;
    if (pthread_atfork(on_prepare, on_parent, on_child) != 0 ||
        pthread_atfork(late_prepare, NULL, late_child) != 0) {
        fail("pthread_atfork");
    }
    printf("fact main %ld\n", (long)syscall(SYS_gettid));
    fflush(stdout);
    if (two) {
        sem_init(&other_inside, 0, 0);
        sem_init(&never, 0, 0);
        pthread_t other;
        if (pthread_create(&other, NULL, other_forks, NULL) != 0) {
            fail("pthread_create");
        }
        while (sem_wait(&other_inside) != 0) {
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        _exit(ran_prepare == 1 && ran_late_prepare == 1 && ran_child == 1 && ran_late_child == 1 &&
                      ran_parent == 0
                  ? 0
                  : 3);
    }
    if (ran_prepare != 1 || ran_late_prepare != 1 || ran_parent != 1 || ran_child != 0 ||
        ran_late_child != 0) {
        fail("the handlers that ran in the caller");
    }
    if (hang) {
        printf("hung %d\n", (int)pid);
        fflush(stdout);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    done_forking();
    if (hang) {
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 4;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
}
