/* SPDX-License-Identifier: MIT */
/* Rare paths, in a program built without this library. Every case prints what
 * it saw; check.sh compares that with what the C library alone gives, or with
 * what this library promises where the C library falls short.
 * Usage: edges CASE [ARGS]
 *   signal-fork ROUNDS   another thread signals the main thread every 50 us
 *                        while it forks; the signal handler forks too
 *   nested KIND DEPTH    a prepare handler duplicates again (KIND fork,
 *                        forkpty or daemon), DEPTH levels deep; every process
 *                        logs its handlers to the file PTFORK_EDGES_LOG
 *   jump-out TIMES       a prepare handler leaves forkpty by siglongjmp TIMES
 *                        times; then one forkpty runs whole
 *   destructor PLUGIN    a plugin records handlers from its destructor, is
 *                        unloaded, and the program forks
 *   late-load HOG PLUGIN a plugin that takes most of the surplus static TLS is
 *                        loaded, then one linked with this library */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* --- signal-fork ---------------------------------------------------------- */

static pthread_t main_thread;
static volatile sig_atomic_t stop_signalling;
static volatile sig_atomic_t handler_forks;
static volatile sig_atomic_t handler_failures;
static volatile sig_atomic_t handled; /* signals that the handler is done with */

/* Set from the last prepare handler to the first parent or child handler,
 * where the GNU C library's fork takes its own locks with signals open: a
 * handler that forked in there would wait for them, with the C library alone
 * too. */
static volatile sig_atomic_t in_c_library_fork;

#ifdef __GLIBC__
static void c_library_fork_starts(void) {
    in_c_library_fork = 1;
}

static void c_library_fork_ends(void) {
    in_c_library_fork = 0;
}
#endif

static void on_signal(int sig) {
    (void)sig;
    if (in_c_library_fork) {
        handled = handled + 1;
        return;
    }
    int saved = errno;
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    if (pid < 0 || !reap(pid)) {
        handler_failures = handler_failures + 1;
    }
    handler_forks = handler_forks + 1;
    handled = handled + 1;
    errno = saved;
}

/* One signal every 50 us, but never a second one before the handler has
 * finished the first: the main thread always gets on with its own forks. */
static void *signaller(void *arg) {
    (void)arg;
    struct timespec pause = {0, 50000};
    while (!stop_signalling) {
        int before = handled;
        pthread_kill(main_thread, SIGUSR1);
        while (handled == before && !stop_signalling) {
            sched_yield();
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static int signal_fork(int rounds) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, NULL);
#ifdef __GLIBC__
    pthread_atfork(c_library_fork_starts, c_library_fork_ends, c_library_fork_ends);
#endif
    main_thread = pthread_self();
    pthread_t other;
    if (pthread_create(&other, NULL, signaller, NULL) != 0) {
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < rounds; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(0);
        }
        failures += pid < 0 || !reap(pid);
    }
    stop_signalling = 1;
    pthread_join(other, NULL);
    printf("forks: %d, failed: %d; handler forks: %s, failed: %d\n", rounds, failures,
           handler_forks > 0 ? "some" : "none", (int)handler_failures);
    return 0;
}

/* --- nested --------------------------------------------------------------- */

static int log_fd = -1;
static int depth_now; /* the depth of the duplication whose handlers run */
static int depth_limit;
static const char *nested_kind;

static void note(char what, int depth) {
    char line[32];
    int n = snprintf(line, sizeof line, "%c%d\n", what, depth);
    if (write(log_fd, line, (size_t)n) != n) {
        _exit(3);
    }
}

static pid_t duplicate(const char *kind) {
    if (strcmp(kind, "fork") == 0) {
        return fork();
    }
    if (strcmp(kind, "forkpty") == 0) {
        int master = -1;
        pid_t pid = forkpty(&master, NULL, NULL, NULL);
        if (pid > 0) {
            close(master);
        }
        return pid;
    }
    /* daemon: the caller leaves inside; the new process goes on as it. */
    return daemon(1, 1) == 0 ? 0 : -1;
}

static void nested_prepare(void) {
    int depth = depth_now;
    note('P', depth);
    if (depth < depth_limit) {
        depth_now = depth + 1;
        pid_t pid = duplicate(nested_kind);
        if (pid == 0 && strcmp(nested_kind, "daemon") != 0) {
            _exit(0);
        }
        if (pid > 0) {
            reap(pid);
        }
        depth_now = depth;
    }
}
static void nested_parent(void) {
    note('A', depth_now);
}
static void nested_child(void) {
    note('C', depth_now);
}

static int nested(const char *kind, int limit) {
    const char *path = getenv("PTFORK_EDGES_LOG");
    log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600) : -1;
    if (log_fd < 0) {
        return 1;
    }
    nested_kind = kind;
    depth_limit = limit;
    pthread_atfork(nested_prepare, nested_parent, nested_child);
    pid_t pid = duplicate(kind);
    if (pid == 0 && strcmp(kind, "daemon") != 0) {
        _exit(0);
    }
    if (pid > 0) {
        reap(pid);
    }
    if (write(log_fd, "done\n", 5) != 5) {
        return 1;
    }
    return 0;
}

/* --- jump-out ------------------------------------------------------------- */

static sigjmp_buf out;
static int jumps_left;
static int ran_p, ran_a, ran_c;
static int child_pipe[2];

static void jump_prepare(void) {
    if (jumps_left > 0) {
        jumps_left--;
        siglongjmp(out, 1);
    }
    ran_p++;
}
static void jump_parent(void) {
    ran_a++;
}
static void jump_child(void) {
    ran_c++;
}

static int jump_out(int times) {
    pthread_atfork(jump_prepare, jump_parent, jump_child);
    jumps_left = times;
    static int jumped;
    while (jumps_left > 0) {
        if (sigsetjmp(out, 1) == 0) {
            int master = -1;
            forkpty(&master, NULL, NULL, NULL); /* never returns: the handler jumps */
            return 1;
        }
        jumped++;
    }
    if (pipe(child_pipe) != 0) {
        return 1;
    }
    int master = -1;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid == 0) {
        char counts[3] = {(char)('0' + ran_p), (char)('0' + ran_a), (char)('0' + ran_c)};
        _exit(write(child_pipe[1], counts, 3) == 3 ? 0 : 1);
    }
    char counts[3] = {'?', '?', '?'};
    if (pid < 0 || read(child_pipe[0], counts, 3) != 3) {
        return 1;
    }
    close(master);
    reap(pid);
    printf("jumped out %d times; then caller: P%d A%d C%d, new process: P%c A%c C%c\n", jumped,
           ran_p, ran_a, ran_c, counts[0], counts[1], counts[2]);
    return 0;
}

/* --- destructor and late-load ------------------------------------------------ */

static int destructor(const char *plugin) {
    void *handle = dlopen(plugin, RTLD_NOW);
    if (handle == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    dlclose(handle);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    printf("forked after the unload: %s\n", pid > 0 && reap(pid) ? "yes" : "no");
    return 0;
}

static int late_load(const char *hog, const char *plugin) {
    if (dlopen(hog, RTLD_NOW) == NULL) {
        printf("hog: %s\n", dlerror());
        return 1;
    }
    void *handle = dlopen(plugin, RTLD_NOW);
    printf("late load: %s\n", handle ? "loaded" : dlerror());
    if (handle == NULL) {
        return 0;
    }
    int (*recorded)(void) = NULL;
    void *symbol = dlsym(handle, "plugin_recorded");
    memcpy(&recorded, &symbol, sizeof recorded);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    printf("recorded: %d, forked: %s\n", recorded ? recorded() : -1,
           pid > 0 && reap(pid) ? "yes" : "no");
    return 0;
}

int main(int argc, char **argv) {
    alarm(50); /* a hang ends as a failure, not as CI's timeout */
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *c = argc > 1 ? argv[1] : "";
    if (strcmp(c, "signal-fork") == 0 && argc > 2) {
        return signal_fork(atoi(argv[2]));
    }
    if (strcmp(c, "nested") == 0 && argc > 3) {
        return nested(argv[2], atoi(argv[3]));
    }
    if (strcmp(c, "jump-out") == 0 && argc > 2) {
        return jump_out(atoi(argv[2]));
    }
    if (strcmp(c, "destructor") == 0 && argc > 2) {
        return destructor(argv[2]);
    }
    if (strcmp(c, "late-load") == 0 && argc > 3) {
        return late_load(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: %s CASE [ARGS]\n", argv[0]);
    return 2;
}
