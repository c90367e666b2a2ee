/* SPDX-License-Identifier: MIT */
/* Duplications nested in prepare handlers, and handlers that change the
 * signal mask, with handlers in two registries: the C library's own
 * ("theirs": code bound to the C library's entry, as code is when this
 * library comes after it) and the process's pthread_atfork ("ours": this
 * library's when it is preloaded, linked or loaded late; the C library's
 * when it runs alone). Every process that a case makes reports its blocked
 * mask and how often each handler ran in it; check.sh compares that with
 * what the C library alone gives.
 *
 * Usage: nesting GROUP [only-forks]
 *   GROUP       nested (duplications inside duplications, to a few depths),
 *               counts (the C library's duplications inside our fork) or
 *               masks (handlers that block signals)
 *   only-forks  only the cases that duplicate by fork alone (the static
 *               archive takes over none of the C library's duplications)
 * PTFORK_LATE_LIBRARY names a library to load late, with dlopen, whose fork
 * and pthread_atfork are then ours, while the program's pthread_atfork, bound
 * before it came, records theirs. Each case runs in a process of its own and
 * prints its name, then one sorted line per process. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifndef NESTING_STATIC
#include <dlfcn.h>
#include <gnu/lib-names.h>
#else
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                      void *dso_handle);
#endif

enum { CHILD_LIMIT_S = 10, REPORTS_LIMIT_S = 20 };

struct nest_case {
    const char *name;
    const char *group;
    int threaded;      /* an idle second thread */
    int theirs_first;  /* theirs recorded before ours */
    const char *top;   /* fork (ours), forkpty or daemon */
    const char *nests; /* whose prepare handler duplicates again: theirs, ours or "" */
    const char *inner; /* the kinds of the nested duplications, outermost first */
    int masks;         /* the handlers block signals */
};

static const struct nest_case cases[] = {
    /* The C library's inside the C library's, ours inside the C library's. */
    {"forkpty in forkpty", "nested", 0, 1, "forkpty", "theirs", "forkpty", 0},
    {"forkpty in forkpty, threaded", "nested", 1, 1, "forkpty", "theirs", "forkpty", 0},
    {"forkpty in forkpty in forkpty in forkpty", "nested", 0, 1, "forkpty", "theirs",
     "forkpty,forkpty,forkpty", 0},
    {"daemon in forkpty", "nested", 0, 1, "forkpty", "theirs", "daemon", 0},
    {"forkpty in daemon", "nested", 0, 1, "daemon", "theirs", "forkpty", 0},
    {"fork in forkpty", "nested", 0, 1, "forkpty", "theirs", "fork", 0},
    {"fork in forkpty, threaded", "nested", 1, 1, "forkpty", "theirs", "fork", 0},
    {"fork in forkpty in fork in forkpty", "nested", 0, 1, "forkpty", "theirs", "fork,forkpty,fork",
     0},
    {"forkpty in forkpty, by our prepare handler", "nested", 0, 1, "forkpty", "ours", "forkpty", 0},
    {"forkpty in forkpty, theirs recorded after ours", "nested", 0, 0, "forkpty", "theirs",
     "forkpty", 0},
    {"fork in fork, threaded", "nested", 1, 1, "fork", "theirs", "fork", 0},
    /* The C library's inside ours. */
    {"forkpty in fork", "counts", 0, 1, "fork", "theirs", "forkpty", 0},
    {"forkpty in fork, threaded", "counts", 1, 1, "fork", "theirs", "forkpty", 0},
    {"daemon in fork", "counts", 0, 1, "fork", "theirs", "daemon", 0},
    {"forkpty in forkpty in fork, threaded", "counts", 1, 1, "fork", "theirs", "forkpty,forkpty",
     0},
    {"forkpty in fork in forkpty in fork", "counts", 0, 1, "fork", "theirs", "forkpty,fork,forkpty",
     0},
    /* Handlers that block signals. */
    {"fork, threaded, theirs first", "masks", 1, 1, "fork", "", "", 1},
    {"fork, threaded, ours first", "masks", 1, 0, "fork", "", "", 1},
    {"fork, one thread, theirs first", "masks", 0, 1, "fork", "", "", 1},
    {"forkpty, one thread, theirs first", "masks", 0, 1, "forkpty", "", "", 1},
    {"forkpty, one thread, ours first", "masks", 0, 0, "forkpty", "", "", 1},
    {"forkpty, threaded, theirs first", "masks", 1, 1, "forkpty", "", "", 1},
    {"daemon, one thread, theirs first", "masks", 0, 1, "daemon", "", "", 1},
};

typedef int (*register_fn)(void (*)(void), void (*)(void), void (*)(void));
typedef pid_t (*fork_fn)(void);
static register_fn ours_register = pthread_atfork;
static fork_fn ours_fork = fork;
static int (*theirs_entry)(void (*)(void), void (*)(void), void (*)(void), void *);
static int late;

static int theirs_register(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    if (late) {
        return pthread_atfork(prepare, parent, child);
    }
    return theirs_entry(prepare, parent, child, NULL);
}

/* --- One process's record ------------------------------------------------- */

static const struct nest_case *now;
static int reports_fd = -1;
static char label[128] = "caller";
static int depth_now; /* the depth of the duplication whose handlers run */
static int counts[6]; /* ours P A C, theirs P A C */
static int waits_failed;

static void report(void) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    unsigned long long bits = 0;
    for (int sig = 1; sig <= 64; sig++) {
        if (sigismember(&mask, sig) == 1) {
            bits |= 1ULL << (sig - 1);
        }
    }
    char line[256];
    int n = snprintf(line, sizeof line,
                     "  %s: blocked %#llx; ours P%d A%d C%d; theirs P%d A%d C%d; waits %s\n", label,
                     bits, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5],
                     waits_failed ? "FAILED" : "ok");
    if (write(reports_fd, line, (size_t)n) != n) {
        _exit(4);
    }
}

static void report_and_exit(void) {
    report();
    _exit(0);
}

static void relabel(char how, int depth) {
    size_t used = strlen(label);
    snprintf(label + used, sizeof label - used, ".%c%d", how, depth);
}

/* 1 when `pid` exited with status 0 within the limit; kills it otherwise. */
static int exits_cleanly(pid_t pid) {
    int status = 0;
    for (int tries = 0; tries < CHILD_LIMIT_S * 1000; tries++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (r < 0 && errno != EINTR) {
            return 0;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 0;
}

/* The kind of the nested duplication at `depth` (from 1), or NULL past the
 * last. */
static const char *inner_kind(int depth, char *buf, size_t size) {
    const char *p = now->inner;
    for (int d = 1; *p != '\0'; d++) {
        size_t n = strcspn(p, ",");
        if (d == depth) {
            snprintf(buf, size, "%.*s", (int)n, p);
            return buf;
        }
        p += n + (p[n] == ',');
    }
    return NULL;
}

/* One duplication at `depth`. The new process of fork and forkpty reports
 * and ends here when `ends` is set; daemon's caller ends inside it, and its
 * new process goes on as the caller. Returns in the caller (or, for daemon,
 * the new process). */
static void duplicate(const char *kind, int depth, int ends) {
    pid_t pid;
    int master = -1;
    if (strcmp(kind, "daemon") == 0) {
        if (daemon(1, 1) != 0) {
            waits_failed = 1;
            return;
        }
        relabel('d', depth);
        return;
    }
    pid = strcmp(kind, "fork") == 0 ? ours_fork() : forkpty(&master, NULL, NULL, NULL);
    if (pid == 0) {
        alarm(CHILD_LIMIT_S);
        relabel('n', depth);
        if (ends) {
            report_and_exit();
        }
        return;
    }
    if (pid < 0 || !exits_cleanly(pid)) {
        waits_failed = 1;
    }
    if (master >= 0) {
        close(master);
    }
}

static void nest(const char *whose) {
    char kind[16];
    int depth = depth_now;
    if (strcmp(now->nests, whose) != 0 || inner_kind(depth + 1, kind, sizeof kind) == NULL) {
        return;
    }
    depth_now = depth + 1;
    duplicate(kind, depth + 1, 1);
    depth_now = depth;
}

static void block(int sig) {
    if (now->masks) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_BLOCK, &one, NULL);
    }
}

static void ours_prepare(void) {
    counts[0]++;
    block(SIGXCPU);
    nest("ours");
}
static void ours_parent(void) {
    counts[1]++;
    block(SIGXFSZ);
}
static void ours_child(void) {
    counts[2]++;
    block(SIGVTALRM);
}
static void theirs_prepare(void) {
    counts[3]++;
    block(SIGUSR2);
    nest("theirs");
}
static void theirs_parent(void) {
    counts[4]++;
    block(SIGWINCH);
}
static void theirs_child(void) {
    counts[5]++;
    block(SIGURG);
}

/* --- A case --------------------------------------------------------------- */

static int idle_pipe[2];
static void *idle(void *arg) {
    (void)arg;
    char c;
    while (read(idle_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    return NULL;
}

static void run_case(void) {
    alarm(REPORTS_LIMIT_S);
    pid_t caller = getpid();
    pthread_t thread;
    int threaded =
        now->threaded && pipe(idle_pipe) == 0 && pthread_create(&thread, NULL, idle, NULL) == 0;
    if (now->threaded && !threaded) {
        _exit(5);
    }
    int ok;
    if (now->theirs_first) {
        ok = theirs_register(theirs_prepare, theirs_parent, theirs_child) == 0 &&
             ours_register(ours_prepare, ours_parent, ours_child) == 0;
    } else {
        ok = ours_register(ours_prepare, ours_parent, ours_child) == 0 &&
             theirs_register(theirs_prepare, theirs_parent, theirs_child) == 0;
    }
    if (!ok) {
        _exit(6);
    }
    duplicate(now->top, 0, 1);
    if (threaded && getpid() == caller) {
        (void)!write(idle_pipe[1], "q", 1);
        pthread_join(thread, NULL);
    }
    report_and_exit();
}

static int by_line(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Runs the case in a process of its own, gathers every process's line (the
 * reports pipe ends when the last of them has), waits for them all (they
 * are this process's children, or become so, daemon's among them), and
 * prints the lines sorted. */
static int supervise(const struct nest_case *c) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    fflush(stdout);
    now = c;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reports_fd = fds[1];
        run_case();
    }
    close(fds[1]);
    static char text[8192];
    size_t got = 0;
    int timed_out = 0;
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, REPORTS_LIMIT_S * 1000);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r != 1) {
            timed_out = 1;
            break;
        }
        ssize_t n = read(fds[0], text + got, sizeof text - 1 - got);
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(fds[0]);
    text[got] = '\0';
    int status = 0;
    int first_ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    /* The rest: daemon's processes, whose caller has ended. */
    while (waitpid(-1, &status, timed_out ? WNOHANG : 0) > 0) {
    }
    char *lines[64];
    int n = 0;
    for (char *l = strtok(text, "\n"); l != NULL && n < 64; l = strtok(NULL, "\n")) {
        lines[n++] = l;
    }
    qsort(lines, (size_t)n, sizeof lines[0], by_line);
    printf("%s:%s\n", c->name,
           timed_out   ? " TIMED OUT"
           : !first_ok ? " the case's process FAILED"
                       : "");
    for (int i = 0; i < n; i++) {
        printf("%s\n", lines[i]);
    }
    return !timed_out && first_ok;
}

static int only_forks_case(const struct nest_case *c) {
    return strcmp(c->top, "fork") == 0 && strstr(c->inner, "forkpty") == NULL &&
           strstr(c->inner, "daemon") == NULL;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    alarm(50); /* a hang ends as a failure, not as CI's timeout */
    const char *group = argc > 1 ? argv[1] : "";
    int only_forks = argc > 2 && strcmp(argv[2], "only-forks") == 0;
#ifndef NESTING_STATIC
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    void *entry = libc ? dlsym(libc, "__register_atfork") : NULL;
    memcpy(&theirs_entry, &entry, sizeof entry);
    const char *late_library = getenv("PTFORK_LATE_LIBRARY");
    if (late_library != NULL && *late_library != '\0') {
        void *handle = dlopen(late_library, RTLD_NOW);
        void *reg = handle ? dlsym(handle, "pthread_atfork") : NULL;
        void *fk = handle ? dlsym(handle, "fork") : NULL;
        if (reg == NULL || fk == NULL) {
            printf("late load: %s\n", dlerror());
            return 1;
        }
        memcpy(&ours_register, &reg, sizeof reg);
        memcpy(&ours_fork, &fk, sizeof fk);
        late = 1;
    }
#else
    theirs_entry = __register_atfork;
#endif
    if (theirs_entry == NULL) {
        printf("no entry to the C library's registry\n");
        return 1;
    }
    /* daemon's processes become this one's children when their callers end,
     * so that they are waited for too. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ran = 0, ok = 1;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (strcmp(cases[i].group, group) != 0 || (only_forks && !only_forks_case(&cases[i]))) {
            continue;
        }
        ran++;
        ok = supervise(&cases[i]) && ok;
    }
    if (ran == 0) {
        fprintf(stderr, "usage: %s nested|counts|masks [only-forks]\n", argv[0]);
        return 2;
    }
    return ok ? 0 : 1;
}
