/* SPDX-License-Identifier: MIT */
/* Code that runs during start-up, before the library's own constructors: in
 * a library linked (or preloaded) ahead of it, or in a static program at an
 * earlier priority. PTFORK_TEST_EARLY says what its constructor does:
 *   forks         threads that all fork at once;
 *   duplications  handlers recorded, then the C library's own duplications
 *                 (wordexp, forkpty) made right away.
 * ptfork_test_early_result() tells what it saw; it must not fail itself, so
 * that the case can tell the library's fault from its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wordexp.h>

static char result[128] = "nothing ran";

const char *ptfork_test_early_result(void) {
    return result;
}

/* The child's exit status, or -1 for a child still running after `seconds`
 * (then killed) or one that died of a signal. */
static int reap_bounded(pid_t pid, int seconds) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        nanosleep(&tick, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return -1;
}

/* ---- forks ---- */

enum { forker_count = 4 };
static int forkers_ready;
static int forkers_go;
static int forks_ok;

static void *fork_at_once(void *unused) {
    (void)unused;
    __atomic_fetch_add(&forkers_ready, 1, __ATOMIC_ACQ_REL);
    while (!__atomic_load_n(&forkers_go, __ATOMIC_ACQUIRE)) {
    }
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    if (pid > 0 && reap_bounded(pid, 30) == 0) {
        __atomic_fetch_add(&forks_ok, 1, __ATOMIC_ACQ_REL);
    }
    return NULL;
}

static void early_forks(void) {
    pthread_t threads[forker_count];
    int started = 0;
    while (started < forker_count &&
           pthread_create(&threads[started], NULL, fork_at_once, NULL) == 0) {
        ++started;
    }
    while (__atomic_load_n(&forkers_ready, __ATOMIC_ACQUIRE) < started) {
        sched_yield();
    }
    __atomic_store_n(&forkers_go, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    snprintf(result, sizeof result, "forks %d of %d", forks_ok, forker_count);
}

/* ---- duplications ---- */

static int prepared, parented;
static int child_fd = -1;

static void count_prepare(void) {
    ++prepared;
}
static void count_parent(void) {
    ++parented;
}
static void count_child(void) {
    if (write(child_fd, "C", 1) != 1) {
        _exit(10);
    }
}

static void early_duplications(void) {
    /* The shell that wordexp starts is built for another C library. */
    unsetenv("LD_PRELOAD");
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        snprintf(result, sizeof result, "pipe: %s", strerror(errno));
        return;
    }
    child_fd = p[1];
    if (pthread_atfork(count_prepare, count_parent, count_child) != 0) {
        snprintf(result, sizeof result, "pthread_atfork failed");
        return;
    }
    wordexp_t we;
    int w = wordexp("$(echo expanded)", &we, 0);
    int expanded = w == 0 && we.we_wordc == 1 && strcmp(we.we_wordv[0], "expanded") == 0;
    if (w == 0) {
        wordfree(&we);
    }
    int master = -1;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid == 0) {
        _exit(0);
    }
    int pty_child = pid > 0 ? reap_bounded(pid, 30) : -1;
    if (master >= 0) {
        close(master);
    }
    close(p[1]);
    char bytes[16];
    ssize_t children = read(p[0], bytes, sizeof bytes);
    close(p[0]);
    snprintf(result, sizeof result, "wordexp %s, forkpty %s: prepare %d parent %d child %d",
             expanded ? "ok" : "failed", pty_child == 0 ? "ok" : "failed", prepared, parented,
             children > 0 ? (int)children : 0);
}

__attribute__((constructor(101))) static void early_start(void) {
    const char *what = getenv("PTFORK_TEST_EARLY");
    if (what == NULL) {
        return;
    }
    if (strcmp(what, "forks") == 0) {
        early_forks();
    } else if (strcmp(what, "duplications") == 0) {
        early_duplications();
    } else {
        snprintf(result, sizeof result, "no such start-up: %s", what);
    }
}
