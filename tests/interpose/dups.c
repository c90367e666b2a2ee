/* SPDX-License-Identifier: MIT */
/* The C library's own duplications, in a program built without this library.
 * One triple is recorded (through the C library's entry, as every plain
 * program records); each case then makes one duplication and prints, per
 * process, which handlers ran: the caller's line first, then the new
 * process's, whose handlers send their names back through a pipe. Run plainly
 * and with this library preloaded, the output must be the same.
 * Usage: dups CASE */
#define _GNU_SOURCE
#include <pthread.h>
#include <pty.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int to_main = -1;  /* the pipe's write end, in every process */
static pid_t caller = -1; /* the process that recorded the triple */

/* One write per event, so that events from two processes never mix. */
static void say(const char *name) {
    char event[8];
    int n = snprintf(event, sizeof event, "%c%s ", getpid() == caller ? 'c' : 'n', name);
    if (write(to_main, event, (size_t)n) != n) {
        _exit(3);
    }
}
static void P(void) {
    say("P");
}
static void A(void) {
    say("A");
}
static void C(void) {
    say("C");
}

/* In the caller: one duplication of the named kind. */
static int duplicate(const char *c) {
    int status = 0;
    pid_t pid = -1;
    if (strcmp(c, "daemon") == 0) {
        return daemon(1, 1) == 0 ? 0 : 1; /* the caller exits inside */
    } else if (strcmp(c, "forkpty") == 0) {
        int master = -1;
        pid = forkpty(&master, NULL, NULL, NULL);
        if (pid <= 0) {
            _exit(pid == 0 ? 0 : 1);
        }
        char buf[64];
        while (master >= 0 && read(master, buf, sizeof buf) > 0) {
        }
    } else if (strcmp(c, "posix_spawn") == 0) {
        char *args[] = {(char *)"true", NULL};
        if (posix_spawnp(&pid, "true", NULL, NULL, args, environ) != 0) {
            return 1;
        }
    } else if (strcmp(c, "system") == 0) {
        return system("true") == 0 ? 0 : 1;
    } else if (strcmp(c, "popen") == 0) {
        FILE *f = popen("true", "r");
        return f != NULL && pclose(f) == 0 ? 0 : 1;
    } else if (strcmp(c, "vfork") == 0) {
        pid = vfork();
        if (pid <= 0) {
            _exit(pid == 0 ? 0 : 1);
        }
    } else if (strcmp(c, "_Fork") == 0) {
        pid = _Fork();
        if (pid <= 0) {
            _exit(pid == 0 ? 0 : 1);
        }
    } else {
        return 2;
    }
    if (pid > 0 && waitpid(pid, &status, 0) != pid) {
        return 1;
    }
    return status == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *c = argc > 1 ? argv[1] : "";
    int fds[2];
    if (pipe(fds) != 0) {
        return 2;
    }
    fflush(stdout);
    /* The caller is a process of its own, made before anything is recorded:
     * daemon ends the process that calls it. */
    pid_t runner = fork();
    if (runner == 0) {
        close(fds[0]);
        to_main = fds[1];
        caller = getpid();
        _exit(pthread_atfork(P, A, C) != 0 ? 2 : duplicate(c));
    }
    close(fds[1]);
    int status = -1;
    waitpid(runner, &status, 0);
    /* Every process that holds a write end has ended once this reads 0. */
    char got[256] = {0};
    size_t n = 0;
    ssize_t r;
    while (n < sizeof got - 1 && (r = read(fds[0], got + n, sizeof got - 1 - n)) > 0) {
        n += (size_t)r;
    }
    char callers[128] = "", news[128] = "";
    for (char *e = strtok(got, " "); e != NULL; e = strtok(NULL, " ")) {
        char *into = e[0] == 'c' ? callers : news;
        strncat(into, e + 1, 120 - strlen(into));
        strncat(into, " ", 120 - strlen(into));
    }
    printf("caller: %s\nnew: %s\n", callers, news);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
