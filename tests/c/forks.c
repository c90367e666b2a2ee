/* SPDX-License-Identifier: MIT */
/* Fork-handler cases in plain C, one a run: `forks CASE`. Built three ways
 * (FORKS_MODE): statically with the archive, linked with the shared library,
 * and plainly, to run with the shared library preloaded; run plainly without
 * the preload, the same program shows what the C library's own registry
 * does. Exit 0: passed; 77: skipped, with the reason on stdout; anything
 * else, or a hang (each run is bounded by an alarm, each child by a bounded
 * wait), is a failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wordexp.h>

#ifndef FORKS_MODE
#error "the build names the mode: static, linked or preloaded"
#endif

extern char **environ;

static const char *current_case = "?";

__attribute__((noreturn, format(printf, 1, 2))) static void fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "FAIL %s (%s, pid %d): ", current_case, FORKS_MODE, (int)getpid());
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    _exit(1);
}

__attribute__((noreturn)) static void skip(const char *why) {
    printf("SKIP %s (%s): %s\n", current_case, FORKS_MODE, why);
    fflush(stdout);
    exit(77);
}

/* The events of this process, inherited by its new processes: handlers
 * append, without allocating, so that they may run anywhere. */
static char events[4096];
static size_t events_used;

static void record(const char *event) {
    size_t n = strlen(event);
    if (events_used + n + 1 < sizeof events) {
        if (events_used != 0) {
            events[events_used++] = ' ';
        }
        memcpy(events + events_used, event, n);
        events_used += n;
        events[events_used] = '\0';
    }
}

static void clear_events(void) {
    events_used = 0;
    events[0] = '\0';
}

static void expect_events(const char *where, const char *want) {
    if (strcmp(events, want) != 0) {
        fail("%s: events \"%s\", want \"%s\"", where, events, want);
    }
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Waits at most `seconds` for the child; a child still running then is killed
 * and reported as hung. Returns its exit status. */
static int wait_bounded(pid_t pid, int seconds) {
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFSIGNALED(status)) {
                fail("child %d died of signal %d", (int)pid, WTERMSIG(status));
            }
            return WEXITSTATUS(status);
        }
        if (r < 0 && errno != EINTR) {
            fail("waitpid(%d): %s", (int)pid, strerror(errno));
        }
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    fail("child %d hung (killed after %d s)", (int)pid, seconds);
    return -1;
}

static void expect_child_ok(pid_t pid, const char *what) {
    if (pid < 0) {
        fail("%s: fork: %s", what, strerror(errno));
    }
    int status = wait_bounded(pid, 30);
    if (status != 0) {
        fail("%s: child exited with %d", what, status);
    }
}

static void atfork_or_fail(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    int r = pthread_atfork(prepare, parent, child);
    if (r != 0) {
        fail("pthread_atfork returned %d", r);
    }
}

/* Handlers P<n>, A<n> (parent) and C<n> that record their names. */
#define HANDLERS(n)          \
    static void P##n(void) { \
        record("P" #n);      \
    }                        \
    static void A##n(void) { \
        record("A" #n);      \
    }                        \
    static void C##n(void) { \
        record("C" #n);      \
    }
HANDLERS(1)
HANDLERS(2)
HANDLERS(3)
HANDLERS(4)

/* Forks once; the new process checks its events against `child_want` and
 * ends, this one checks `parent_want`. Events are cleared before. */
static void fork_and_expect(const char *parent_want, const char *child_want) {
    clear_events();
    pid_t pid = fork();
    if (pid == 0) {
        expect_events("new process", child_want);
        _exit(0);
    }
    expect_child_ok(pid, "fork");
    expect_events("parent", parent_want);
}

/* A thread that waits, so that the process has two for as long as a case
 * runs (and the C library takes its locks). */
static int idle_pipe[2] = {-1, -1};

static void *idle_thread(void *unused) {
    (void)unused;
    char byte;
    while (read(idle_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return NULL;
}

static pthread_t start_idle_thread(void) {
    if (pipe(idle_pipe) != 0) {
        fail("pipe: %s", strerror(errno));
    }
    pthread_t t;
    if (pthread_create(&t, NULL, idle_thread, NULL) != 0) {
        fail("pthread_create");
    }
    return t;
}

static void stop_idle_thread(pthread_t t) {
    if (write(idle_pipe[1], "x", 1) != 1) {
        fail("write: %s", strerror(errno));
    }
    pthread_join(t, NULL);
    close(idle_pipe[0]);
    close(idle_pipe[1]);
}

/* ---- order and null handlers ---- */

static void case_order(void) {
    atfork_or_fail(P1, A1, C1);
    atfork_or_fail(NULL, NULL, NULL);
    atfork_or_fail(P2, NULL, C2);
    atfork_or_fail(NULL, A3, NULL);
    atfork_or_fail(P4, A4, C4);
    for (int round = 0; round < 2; ++round) {
        fork_and_expect("P4 P2 P1 A1 A3 A4", "P4 P2 P1 C1 C2 C4");
    }
}

/* ---- registration during a fork ---- */

static int registered_in_prepare;

static void P1_registers(void) {
    record("P1");
    if (!registered_in_prepare) {
        registered_in_prepare = 1;
        atfork_or_fail(P4, A4, C4);
    }
}

/* The oldest registration's prepare handler, the last to run, registers: the
 * new prepare handler stands in front of the heads this fork read, so it
 * waits for the next fork; its parent and child handlers are appended behind
 * nodes this fork still walks. No registration is lost. */
static void register_in_prepare(void) {
    atfork_or_fail(P1_registers, A1, C1);
    atfork_or_fail(P2, A2, C2);
    atfork_or_fail(P3, A3, C3);
    fork_and_expect("P3 P2 P1 A1 A2 A3 A4", "P3 P2 P1 C1 C2 C3 C4");
    fork_and_expect("P4 P3 P2 P1 A1 A2 A3 A4", "P4 P3 P2 P1 C1 C2 C3 C4");
}

static void case_register_in_prepare(void) {
    register_in_prepare();
}

static void case_register_in_prepare_threaded(void) {
    pthread_t t = start_idle_thread();
    register_in_prepare();
    stop_idle_thread(t);
}

static int prepare_depth;

static void P1_forks(void) {
    record("P1");
    if (prepare_depth++ == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            expect_events("inner new process", "P3 P2 P1 P3 P2 P1 C1 C2 C3");
            _exit(0);
        }
        expect_child_ok(pid, "fork from a prepare handler");
    }
    --prepare_depth;
}

/* A fork from inside the last prepare handler runs every handler itself,
 * from the newest; the outer fork then goes on. */
static void fork_in_prepare(void) {
    atfork_or_fail(P1_forks, A1, C1);
    atfork_or_fail(P2, A2, C2);
    atfork_or_fail(P3, A3, C3);
    for (int round = 0; round < 2; ++round) {
        fork_and_expect("P3 P2 P1 P3 P2 P1 A1 A2 A3 A1 A2 A3",
                        "P3 P2 P1 P3 P2 P1 A1 A2 A3 C1 C2 C3");
    }
}

static void case_fork_in_prepare(void) {
    fork_in_prepare();
}

static void case_fork_in_prepare_threaded(void) {
    pthread_t t = start_idle_thread();
    fork_in_prepare();
    stop_idle_thread(t);
}

/* A child handler that registers and forks, in a threaded process: the new
 * process's registry takes both. */
static int child_handler_forked;

static void C2_registers_and_forks(void) {
    record("C2");
    if (child_handler_forked) {
        return;
    }
    child_handler_forked = 1;
    atfork_or_fail(P3, A3, C3);
    pid_t pid = fork();
    if (pid == 0) {
        expect_events("inner new process", "P2 P1 C1 C2 P3 P2 P1 C1 C2 C3");
        _exit(0);
    }
    expect_child_ok(pid, "fork from a child handler");
}

static void case_child_handler_forks_threaded(void) {
    pthread_t t = start_idle_thread();
    atfork_or_fail(P1, A1, C1);
    atfork_or_fail(P2, A2, C2_registers_and_forks);
    clear_events();
    pid_t pid = fork();
    if (pid == 0) {
        /* The grandchild already checked its own events; this process ran
         * its child handlers once, then the inner fork's parent handlers. */
        expect_events("new process", "P2 P1 C1 C2 P3 P2 P1 A1 A2 A3 C3");
        _exit(0);
    }
    expect_child_ok(pid, "fork");
    expect_events("parent", "P2 P1 A1 A2");
    stop_idle_thread(t);
}

/* ---- registrations caught by the duplication ---- */

static int counts_prepare, counts_parent, counts_child;
static void count_prepare(void) {
    __atomic_fetch_add(&counts_prepare, 1, __ATOMIC_RELAXED);
}
static void count_parent(void) {
    __atomic_fetch_add(&counts_parent, 1, __ATOMIC_RELAXED);
}
static void count_child(void) {
    __atomic_fetch_add(&counts_child, 1, __ATOMIC_RELAXED);
}

static int registering_done;

static void *register_many(void *unused) {
    (void)unused;
    for (int i = 0; i < 3000 && !__atomic_load_n(&registering_done, __ATOMIC_RELAXED); ++i) {
        atfork_or_fail(count_prepare, count_parent, count_child);
    }
    return NULL;
}

/* In every new process each registration is whole or absent: another fork
 * there runs as many prepare, parent and child handlers. */
static void case_caught_registration(void) {
    pthread_t t;
    if (pthread_create(&t, NULL, register_many, NULL) != 0) {
        fail("pthread_create");
    }
    for (int round = 0; round < 150; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            counts_prepare = counts_parent = counts_child = 0;
            pid_t inner = fork();
            if (inner == 0) {
                _exit(counts_child > 255 ? 255 : counts_child);
            }
            int status = wait_bounded(inner, 30);
            int prepare = counts_prepare;
            int parent = counts_parent;
            if (prepare != parent || (parent < 255 && status != parent)) {
                fail("round %d: %d prepare, %d parent, %d child handlers", round, prepare, parent,
                     status);
            }
            _exit(0);
        }
        expect_child_ok(pid, "fork racing registrations");
    }
    __atomic_store_n(&registering_done, 1, __ATOMIC_RELAXED);
    pthread_join(t, NULL);
}

/* ---- forks from signal handlers ---- */

static volatile sig_atomic_t handler_children_ok;

/* Set from the last prepare handler to the first parent or child handler, by
 * the storm below, where the C library's fork takes its own locks with
 * signals open: a handler that forks in there waits for them, with the C
 * library alone too. */
static volatile sig_atomic_t in_c_library_fork;

#ifdef __GLIBC__
static void c_library_fork_starts(void) {
    in_c_library_fork = 1;
}

static void c_library_fork_ends(void) {
    in_c_library_fork = 0;
}
#endif

static volatile sig_atomic_t signals_handled;

static void fork_from_signal(int sig) {
    (void)sig;
    if (in_c_library_fork) {
        signals_handled = signals_handled + 1;
        return;
    }
    int saved = errno;
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    if (pid > 0) {
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            handler_children_ok = handler_children_ok + 1;
        }
    }
    signals_handled = signals_handled + 1;
    errno = saved;
}

static void install_fork_handler(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fork_from_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, NULL) != 0) {
        fail("sigaction: %s", strerror(errno));
    }
}

static int raised;

static void P2_raises(void) {
    record("P2");
    if (!raised) {
        raised = 1;
        raise(SIGUSR1);
    }
}

/* A signal raised inside a prepare handler, whose own handler forks, in a
 * threaded process. */
static void case_signal_in_prepare_threaded(void) {
    install_fork_handler();
    pthread_t t = start_idle_thread();
    atfork_or_fail(P1, A1, C1);
    atfork_or_fail(P2_raises, A2, C2);
    fork_and_expect("P2 P2 P1 A1 A2 P1 A1 A2", "P2 P2 P1 A1 A2 P1 C1 C2");
    if (handler_children_ok != 1) {
        fail("the fork from the signal handler failed");
    }
    stop_idle_thread(t);
}

static pthread_t storm_target;
static int storm_go;
static int storm_done;

static void *signal_storm(void *unused) {
    (void)unused;
    while (!__atomic_load_n(&storm_go, __ATOMIC_ACQUIRE)) {
        sleep_ms(1);
    }
    /* Never a second signal before the handler is done with the first: on a
     * loaded machine a handler's fork can take longer than the pause, and
     * the forking thread must still get on with its own forks. */
    while (!__atomic_load_n(&storm_done, __ATOMIC_RELAXED)) {
        int before = signals_handled;
        pthread_kill(storm_target, SIGUSR1);
        while (signals_handled == before && !__atomic_load_n(&storm_done, __ATOMIC_RELAXED)) {
            sched_yield();
        }
        sleep_ms(1);
    }
    return NULL;
}

static void *register_slowly(void *unused) {
    (void)unused;
    while (!__atomic_load_n(&storm_done, __ATOMIC_RELAXED)) {
        atfork_or_fail(count_prepare, count_parent, count_child);
        sleep_ms(2);
    }
    return NULL;
}

/* Signals whose handler forks land at any point of this thread's forks while
 * another thread registers: no fork ever hangs. The thread that registers is
 * never signalled, and the signals start only once both threads exist: a
 * handler's fork that interrupts the allocator, or pthread_create, waits on
 * a lock inside the C library, ptfork or not. On the GNU C library the same
 * holds inside the C library's own fork, where the handler does not fork. */
static void case_signal_storm(void) {
    if (getenv("PTFORK_EMULATED") != NULL && getenv("PTFORK_EMULATED")[0] != '\0') {
        skip(
            "under qemu-user this hangs in every linking, the static one included, where no "
            "code of ours handles signals: not yet told apart from the emulator's own locks");
    }
    install_fork_handler();
    storm_target = pthread_self();
#ifdef __GLIBC__
    atfork_or_fail(c_library_fork_starts, c_library_fork_ends, c_library_fork_ends);
#endif
    atfork_or_fail(P1, A1, C1);
    pthread_t sender;
    pthread_t registrar;
    if (pthread_create(&sender, NULL, signal_storm, NULL) != 0 ||
        pthread_create(&registrar, NULL, register_slowly, NULL) != 0) {
        fail("pthread_create");
    }
    __atomic_store_n(&storm_go, 1, __ATOMIC_RELEASE);
    for (int round = 0; round < 300; ++round) {
        clear_events();
        pid_t pid = fork();
        if (pid == 0) {
            _exit(strstr(events, "C1") != NULL ? 0 : 4);
        }
        expect_child_ok(pid, "fork under signals");
    }
    __atomic_store_n(&storm_done, 1, __ATOMIC_RELAXED);
    pthread_join(sender, NULL);
    pthread_join(registrar, NULL);
    if (handler_children_ok == 0) {
        fail("no signal arrived");
    }
}

/* ---- the new process: streams and the allocator ---- */

static FILE *scratch_stream(void) {
    FILE *f = tmpfile();
    if (f == NULL) {
        fail("tmpfile: %s", strerror(errno));
    }
    return f;
}

/* What a new process does with the streams and the allocator: each call
 * takes the stream's lock. */
static void use_streams_and_malloc(FILE *f) {
    for (int i = 0; i < 100; ++i) {
        void *p = malloc((size_t)(16 + i * 40));
        if (p == NULL) {
            _exit(5);
        }
        free(p);
    }
    if (fprintf(f, "child\n") < 0 || fflush(f) != 0) {
        _exit(6);
    }
    if (fprintf(stdout, "new process %d writes to stdout\n", (int)getpid()) < 0 ||
        fflush(stdout) != 0) {
        _exit(7);
    }
}

static FILE *held_stream;
static int holder_ready;
static int holder_release;

static void *hold_streams(void *unused) {
    (void)unused;
    flockfile(stdout);
    flockfile(held_stream);
    __atomic_store_n(&holder_ready, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&holder_release, __ATOMIC_ACQUIRE)) {
        sleep_ms(1);
    }
    funlockfile(held_stream);
    funlockfile(stdout);
    return NULL;
}

static int churn_done;

static void *churn_malloc(void *unused) {
    (void)unused;
    unsigned n = 0;
    while (!__atomic_load_n(&churn_done, __ATOMIC_RELAXED)) {
        void *p = malloc(8 + (n++ % 512) * 8);
        free(p);
    }
    return NULL;
}

static int free_for_another_thread(FILE *f);

/* Another thread holds stdout's lock and another stream's across the fork,
 * and a third allocates without pause: the new process writes to both
 * streams and allocates, and then another thread of its own can take both:
 * the locks were released, not taken over by the new process's thread. */
static void case_stdio_other_thread(void) {
    held_stream = scratch_stream();
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t holder;
    pthread_t churner;
    if (pthread_create(&holder, NULL, hold_streams, NULL) != 0 ||
        pthread_create(&churner, NULL, churn_malloc, NULL) != 0) {
        fail("pthread_create");
    }
    while (!__atomic_load_n(&holder_ready, __ATOMIC_ACQUIRE)) {
        sleep_ms(1);
    }
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            use_streams_and_malloc(held_stream);
            _exit(free_for_another_thread(held_stream) && free_for_another_thread(stdout) ? 0 : 11);
        }
        expect_child_ok(pid, "fork while another thread holds the streams");
    }
    __atomic_store_n(&holder_release, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&churn_done, 1, __ATOMIC_RELAXED);
    pthread_join(holder, NULL);
    pthread_join(churner, NULL);
    /* And the parent's streams still work. */
    if (fprintf(held_stream, "parent\n") < 0 || fflush(held_stream) != 0) {
        fail("the parent's stream");
    }
}

static void *use_stream_from_thread(void *f) {
    return fputs("thread\n", (FILE *)f) >= 0 && fflush((FILE *)f) == 0 ? f : NULL;
}

/* The forking thread holds both locks itself (twice over), across the fork:
 * the new process still holds them as this thread, under its new ID, can use
 * the streams, release them, and let a thread of its own take them. */
static void stdio_own_lock(void) {
    FILE *f = scratch_stream();
    flockfile(f);
    flockfile(f);
    flockfile(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        use_streams_and_malloc(f);
        if (ftrylockfile(f) != 0) {
            _exit(8);
        }
        funlockfile(f);
        funlockfile(f);
        funlockfile(f);
        funlockfile(stdout);
        pthread_t t;
        void *result = NULL;
        if (pthread_create(&t, NULL, use_stream_from_thread, f) != 0 ||
            pthread_join(t, &result) != 0 || result != f) {
            _exit(9);
        }
        _exit(0);
    }
    expect_child_ok(pid, "fork while this thread holds the streams");
    funlockfile(stdout);
    funlockfile(f);
    funlockfile(f);
    fclose(f);
}

static void case_stdio_own_lock(void) {
    stdio_own_lock();
}

static void case_stdio_own_lock_threaded(void) {
    pthread_t t = start_idle_thread();
    stdio_own_lock();
    stop_idle_thread(t);
}

/* ---- a signal handler's fork before the new process has put its streams
 * right ---- */

/* Whether another thread of this process finds `f` free (and leaves it so). */
static void *try_from_thread(void *f) {
    if (ftrylockfile((FILE *)f) != 0) {
        return NULL;
    }
    funlockfile((FILE *)f);
    return f;
}

static int free_for_another_thread(FILE *f) {
    pthread_t t;
    void *result = NULL;
    if (pthread_create(&t, NULL, try_from_thread, f) != 0 || pthread_join(t, &result) != 0) {
        _exit(50);
    }
    return result == f;
}

/* Ends the process once the thread whose ID it is given has ended: musl
 * cannot join the main thread of a new process, whose ID the kernel is not
 * asked to clear. */
static void *exit_once_ended(void *tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", *(int *)tid);
    for (;;) {
        FILE *stat = fopen(path, "r");
        if (stat == NULL) {
            _exit(0);
        }
        char line[512];
        const char *state = NULL;
        if (fgets(line, sizeof line, stat) != NULL && strrchr(line, ')') != NULL) {
            state = strrchr(line, ')') + 2;
        }
        fclose(stat);
        if (state != NULL && (*state == 'Z' || *state == 'X')) {
            _exit(0);
        }
        sleep_ms(1);
    }
}

/* In a new process whose one thread held `f` at `depth` across the fork:
 * the lock is still held, at that depth, so another thread cannot take it
 * until the last funlockfile. Then the thread locks and unlocks it once
 * more, and ends with pthread_exit while another thread lives, which walks
 * musl's record of the thread's held streams: a stream released behind
 * musl's back but still on that record makes the walk spin for good, and
 * the alarm ends the process. Never returns. */
static void expect_own_lock_then_exit(FILE *f, int depth) {
    alarm(20);
    for (int held = depth; held > 0; --held) {
        if (free_for_another_thread(f)) {
            _exit(20 + held);
        }
        funlockfile(f);
    }
    if (!free_for_another_thread(f)) {
        _exit(30);
    }
    flockfile(f);
    funlockfile(f);
    static int main_tid;
    main_tid = (int)gettid();
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, exit_once_ended, &main_tid) != 0) {
        _exit(52);
    }
    pthread_exit(NULL);
}

enum { own_depth = 2 };
static FILE *own_stream;
/* 0 until the signal is handled, -1 while it is; then 1 when the handler's
 * own new process passed, or 2 plus its exit status. Only the first signal
 * is handled, in each process but the parent. */
static volatile sig_atomic_t own_signal_result;

static pid_t own_parent;
/* The runner of a daemon round, which takes no part once it has started it. */
static pid_t own_ignorer;

static void fork_checking_own_lock(int sig) {
    (void)sig;
    pid_t self = getpid();
    if (self == own_parent || self == own_ignorer || own_signal_result != 0) {
        return;
    }
    own_signal_result = -1;
    int saved = errno;
    pid_t pid = fork();
    if (pid == 0) {
        expect_own_lock_then_exit(own_stream, own_depth);
    }
    int status = pid > 0 ? wait_bounded(pid, 30) : 100;
    own_signal_result = status == 0 ? 1 : 2 + status;
    errno = saved;
}

static int rounds(int fallback) {
    const char *s = getenv("PTFORK_TEST_ROUNDS");
    return s != NULL && atoi(s) > 0 ? atoi(s) : fallback;
}

/* The parent handler signals the process group, which a new process is in
 * until it makes a session of its own: the signal is most often sent while
 * the new process is still inside the C library's fork, and handled as soon
 * as that lets signals in again, before the new process would put its
 * streams right, unless it holds signals back until then. */
static void signal_the_new_process(void) {
    kill(0, SIGUSR2);
}

/* In a new process: waits for its signal to be handled, checks what the
 * handler's own new process found, then its own stream. Never returns. */
static void expect_signalled_and_own_lock(void) {
    alarm(20);
    while (own_signal_result <= 0) {
        sleep_ms(1);
    }
    if (own_signal_result != 1) {
        _exit(own_signal_result >= 100 ? 99 : 60 + own_signal_result);
    }
    expect_own_lock_then_exit(own_stream, own_depth);
}

/* Waits for `count` processes that are ours to wait for (children, and those
 * that daemon leaves to this subreaper), within a time limit; returns the
 * first non-zero exit status. */
static int reap_bounded(int count, int seconds) {
    int first = 0;
    for (int waited = 0; count > 0 && waited < seconds * 100;) {
        int status;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r > 0) {
            --count;
            int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            first = first != 0 ? first : code;
        } else if (r < 0 && errno != EINTR) {
            fail("waitpid: %s", strerror(errno));
        } else {
            sleep_ms(10);
            ++waited;
        }
    }
    if (count > 0) {
        /* The hung processes are in this group, without a known ID: the
         * group goes, this process with it, once the failure is out. */
        fprintf(stderr, "FAIL %s (%s, pid %d): %d processes hung\n", current_case, FORKS_MODE,
                (int)getpid(), count);
        kill(0, SIGKILL);
    }
    return first;
}

/* This thread holds a stream across the fork, and the new process is
 * signalled right away; the handler forks. In both new processes the stream
 * must still be held by their one thread, at its depth. With `via_daemon`,
 * the duplication is the C library's own, inside daemon (forkpty would not
 * do: it holds signals back itself), started from a runner process: daemon's
 * first new process is the one signalled, and its own new process checks
 * the stream. */
static void own_lock_signalled(int via_daemon, int threaded) {
    if (getenv("PTFORK_EMULATED") != NULL && getenv("PTFORK_EMULATED")[0] != '\0') {
        skip(
            "under qemu-user a new process signalled while it still forks now and then dies of "
            "SIGSEGV inside the emulator, with or without this library's signal handling");
    }
    /* A group of its own, for the signals. */
    if (setpgid(0, 0) != 0) {
        fail("setpgid: %s", strerror(errno));
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && via_daemon) {
        skip(
            "daemon's processes cannot be waited for here: no PR_SET_CHILD_SUBREAPER (qemu-user "
            "has none)");
    }
    own_parent = getpid();
    atfork_or_fail(NULL, signal_the_new_process, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fork_checking_own_lock;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR2, &sa, NULL) != 0) {
        fail("sigaction: %s", strerror(errno));
    }
    pthread_t idle = pthread_self();
    if (threaded) {
        idle = start_idle_thread();
    }
    own_stream = scratch_stream();
    for (int i = 0; i < own_depth; ++i) {
        flockfile(own_stream);
    }
    int n = rounds(100);
    for (int round = 0; round < n; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!via_daemon) {
                expect_signalled_and_own_lock();
            }
            alarm(20);
            while (own_signal_result <= 0) {
                sleep_ms(1);
            }
            own_ignorer = getpid();
            own_signal_result = 0;
            if (daemon(1, 1) != 0) {
                _exit(70);
            }
            expect_signalled_and_own_lock();
        }
        if (pid < 0) {
            fail("round %d: %s", round, strerror(errno));
        }
        kill(pid, SIGUSR2);
        /* With daemon: the runner, daemon's first new process and its own. */
        int status = reap_bounded(via_daemon ? 3 : 1, 30);
        if (status != 0) {
            fail(
                "round %d of %d: a new process exited with %d (2x: the lock was free at depth x; "
                "30: not free at the end; 6x: the handler's new process exited with x - 2; "
                "14x: killed by signal x)",
                round, n, status);
        }
    }
    for (int i = 0; i < own_depth; ++i) {
        funlockfile(own_stream);
    }
    if (!free_for_another_thread(own_stream)) {
        fail("the parent's stream stayed locked");
    }
    fclose(own_stream);
    if (threaded) {
        stop_idle_thread(idle);
    }
}

static void case_own_lock_signalled(void) {
    own_lock_signalled(0, 0);
}

static void case_own_lock_signalled_threaded(void) {
    own_lock_signalled(0, 1);
}

static void case_daemon_own_lock_signalled(void) {
    own_lock_signalled(1, 0);
}

static void case_daemon_own_lock_signalled_threaded(void) {
    own_lock_signalled(1, 1);
}

/* ---- a start-up whose other threads open streams all the time ---- */

static int racers_stop;
static int racers_running;

static void *open_and_close_streams(void *unused) {
    (void)unused;
    char bytes[8];
    FILE *open_now[16];
    __atomic_fetch_add(&racers_running, 1, __ATOMIC_RELAXED);
    while (!__atomic_load_n(&racers_stop, __ATOMIC_RELAXED)) {
        for (int i = 0; i < 16; ++i) {
            open_now[i] = fmemopen(bytes, sizeof bytes, "r");
        }
        for (int i = 0; i < 16; ++i) {
            if (open_now[i] != NULL) {
                fclose(open_now[i]);
            }
        }
    }
    return NULL;
}

enum { racer_count = 4 };
static pthread_t racers[racer_count];

static void start_racers(void) {
    for (int i = 0; i < racer_count; ++i) {
        if (pthread_create(&racers[i], NULL, open_and_close_streams, NULL) != 0) {
            fail("pthread_create");
        }
    }
    while (__atomic_load_n(&racers_running, __ATOMIC_RELAXED) < racer_count) {
        sched_yield();
    }
}

/* In the static program the racers start from a constructor that runs before
 * the library's; in the linked one, from the constructor of a library linked
 * before it (racer.c), which this file's must not duplicate. */
#define RACE_ENV "PTFORK_TEST_RACE_START"
#ifdef FORKS_STATIC_RACERS
__attribute__((constructor(101))) static void racers_at_start(void) {
    if (getenv(RACE_ENV) != NULL) {
        start_racers();
    }
}
#endif

#ifdef FORKS_LINKED_RACERS
int racer_threads_running(void);
static int racers_before_main(void) {
    return racer_threads_running();
}
#else
static int racers_before_main(void) {
    return __atomic_load_n(&racers_running, __ATOMIC_RELAXED);
}
#endif

static const char *self_path;

/* One start-up: the library loads while other threads open streams. Then
 * another thread holds stdout and a stream of its own across a fork, and the
 * new process must find both free (exit 3 if not: the reset was off). */
static void case_startup_race_child(void) {
    pid_t (*fork_fn)(void) = fork;
    if (strcmp(FORKS_MODE, "preloaded") == 0) {
        /* A plain threaded program that opens the library. */
        const char *library = getenv("PTFORK_TEST_LIBRARY");
        if (library == NULL) {
            fail("PTFORK_TEST_LIBRARY names no library");
        }
        start_racers();
        void *handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
        void *symbol = handle != NULL ? dlsym(handle, "fork") : NULL;
        if (symbol == NULL) {
            fail("dlopen: %s", dlerror());
        }
        memcpy(&fork_fn, &symbol, sizeof fork_fn);
    } else if (racers_before_main() != racer_count) {
        fail("the racers did not start before main");
    }
    held_stream = scratch_stream();
    pthread_t holder;
    if (pthread_create(&holder, NULL, hold_streams, NULL) != 0) {
        fail("pthread_create");
    }
    while (!__atomic_load_n(&holder_ready, __ATOMIC_ACQUIRE)) {
        sleep_ms(1);
    }
    pid_t pid = fork_fn();
    if (pid == 0) {
        _exit(free_for_another_thread(held_stream) && free_for_another_thread(stdout) ? 0 : 3);
    }
    int status = wait_bounded(pid, 30);
    __atomic_store_n(&holder_release, 1, __ATOMIC_RELEASE);
    pthread_join(holder, NULL);
    __atomic_store_n(&racers_stop, 1, __ATOMIC_RELAXED);
    if (status != 0) {
        fail(
            "a new process found another thread's stream locks held (exit %d): the reset was "
            "off after this start-up",
            status);
    }
    _exit(0);
}

/* Many start-ups, each a run of this program in a process of its own. */
static void case_startup_race(void) {
    if (self_path == NULL) {
        fail("cannot find this program");
    }
    /* Under qemu-user the program runs through the emulator again. */
    char emulator[512] = "";
    const char *emulated = getenv("PTFORK_EMULATED");
    if (emulated != NULL) {
        snprintf(emulator, sizeof emulator, "%s", emulated);
    }
    char *argv[16];
    int argc = 0;
    for (char *word = strtok(emulator, " "); word != NULL && argc < 12; word = strtok(NULL, " ")) {
        argv[argc++] = word;
    }
    argv[argc++] = (char *)self_path;
    argv[argc++] = "startup_race_child";
    argv[argc] = NULL;
    if (setenv(RACE_ENV, "1", 1) != 0) {
        fail("setenv");
    }
    int n = rounds(20);
    for (int run = 0; run < n; ++run) {
        pid_t pid;
        int r = posix_spawn(&pid, argv[0], NULL, NULL, argv, environ);
        if (r != 0) {
            fail("posix_spawn %s: %s", argv[0], strerror(r));
        }
        int status = wait_bounded(pid, 60);
        if (status != 0) {
            fail("start-up %d of %d failed (exit %d)", run, n, status);
        }
    }
}

/* ---- a failed allocation ---- */

static void case_enomem(void) {
    if (getenv("PTFORK_EMULATED") != NULL && getenv("PTFORK_EMULATED")[0] != '\0') {
        skip("under qemu-user an address-space limit is the emulator's own, which it needs");
    }
    pid_t pid = fork();
    if (pid == 0) {
        atfork_or_fail(P1, A1, C1);
        struct rlimit old;
        getrlimit(RLIMIT_AS, &old);
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == NULL || fscanf(statm, "%ld", &pages) != 1) {
            fail("/proc/self/statm");
        }
        fclose(statm);
        struct rlimit low = {(rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1u << 20),
                             old.rlim_max};
        if (setrlimit(RLIMIT_AS, &low) != 0) {
            fail("setrlimit: %s", strerror(errno));
        }
        int r = 0;
        long made = 0;
        while (made < 10000000 && (r = pthread_atfork(NULL, NULL, NULL)) == 0) {
            ++made;
        }
        setrlimit(RLIMIT_AS, &old);
        if (r != ENOMEM) {
            fail("after %ld registrations pthread_atfork returned %d, want ENOMEM (%d)", made, r,
                 ENOMEM);
        }
        /* A failed registration leaves the registry as it was. */
        fork_and_expect("P1 A1", "P1 C1");
        _exit(0);
    }
    expect_child_ok(pid, "the limited process");
}

/* ---- a plugin loaded, unloaded and forked around ---- */

typedef void (*plugin_register_fn)(void (*)(const char *));

static int mapped(const char *path) {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        fail("/proc/self/maps: %s", strerror(errno));
    }
    char line[1024];
    const char *base = strrchr(path, '/') != NULL ? strrchr(path, '/') + 1 : path;
    int found = 0;
    while (fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, base) != NULL) {
            found = 1;
        }
    }
    fclose(maps);
    return found;
}

static void case_plugin(void) {
    if (strcmp(FORKS_MODE, "static") == 0) {
        skip("a fully static musl program cannot load a plugin");
    }
    const char *path = getenv("PTFORK_TEST_PLUGIN");
    if (path == NULL) {
        fail("PTFORK_TEST_PLUGIN names no plugin");
    }
    atfork_or_fail(P1, A1, C1);
    void *plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fail("dlopen: %s", dlerror());
    }
    void *symbol = dlsym(plugin, "plugin_register");
    plugin_register_fn reg;
    memcpy(&reg, &symbol, sizeof reg);
    if (symbol == NULL) {
        fail("dlsym: %s", dlerror());
    }
    reg(record);
    atfork_or_fail(P2, A2, C2);
    fork_and_expect("P2 Pplugin P1 A1 Aplugin A2", "P2 Pplugin P1 C1 Cplugin C2");
    /* Recorded handlers are never withdrawn, so the code must stay. */
    if (dlclose(plugin) != 0) {
        fail("dlclose: %s", dlerror());
    }
    if (!mapped(path)) {
        fail("the plugin was unmapped by dlclose");
    }
    fork_and_expect("P2 Pplugin P1 A1 Aplugin A2", "P2 Pplugin P1 C1 Cplugin C2");
}

/* ---- the C library's own duplications ---- */

/* Each handler sends "<pid> <event>" down a pipe that outlives the processes
 * that write it. */
static int report_fd = -1;

static void report(char event) {
    char line[32];
    int n = snprintf(line, sizeof line, "%d %c\n", (int)getpid(), event);
    if (n > 0 && write(report_fd, line, (size_t)n) != n) {
        _exit(10);
    }
}

static void report_prepare(void) {
    report('P');
}
static void report_parent(void) {
    report('A');
}
static void report_child(void) {
    report('C');
}

/* Reads the reports until every writer has closed the pipe (bounded), and
 * returns each process's events in order, the processes numbered by their
 * first report: "0: P A; 1: C". (Each process's first report comes after its
 * parent's prepare handlers, so the numbering does not depend on timing; the
 * interleaving of processes does, and is not kept.) */
static void collect_reports(int fd, char *out, size_t size) {
    char raw[4096];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, raw + used, sizeof raw - 1 - used);
        if (n == 0 || used >= sizeof raw - 1) {
            break;
        }
        if (n > 0) {
            used += (size_t)n;
        } else if (errno != EINTR) {
            fail("read: %s", strerror(errno));
        }
    }
    raw[used] = '\0';
    enum { max_processes = 8, max_events = 16 };
    int pids[max_processes];
    char seen[max_processes][max_events + 1];
    int known = 0;
    for (char *line = strtok(raw, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        int pid;
        char event;
        if (sscanf(line, "%d %c", &pid, &event) != 2) {
            fail("report \"%s\"", line);
        }
        int index = 0;
        while (index < known && pids[index] != pid) {
            ++index;
        }
        if (index == known) {
            if (known == max_processes) {
                fail("reports from more than %d processes", max_processes);
            }
            pids[known] = pid;
            seen[known++][0] = '\0';
        }
        size_t length = strlen(seen[index]);
        if (length < max_events) {
            seen[index][length] = event;
            seen[index][length + 1] = '\0';
        }
    }
    size_t written = 0;
    out[0] = '\0';
    for (int i = 0; i < known; ++i) {
        int n = snprintf(out + written, size - written, "%s%d:", i ? "; " : "", i);
        for (const char *e = seen[i]; n > 0 && *e != '\0'; ++e) {
            written += (size_t)n;
            n = snprintf(out + written, size - written, " %c", *e);
        }
        if (n > 0) {
            written += (size_t)n;
        }
    }
}

static void run_duplication(void (*body)(void), const char *want) {
    int p[2];
    if (pipe(p) != 0) {
        fail("pipe: %s", strerror(errno));
    }
    /* Processes that the body leaves behind become ours to wait for. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t runner = fork();
    if (runner == 0) {
        close(p[0]);
        report_fd = p[1];
        atfork_or_fail(report_prepare, report_parent, report_child);
        body();
        report('E');
        _exit(0);
    }
    close(p[1]);
    alarm(60);
    char got[1024];
    collect_reports(p[0], got, sizeof got);
    close(p[0]);
    expect_child_ok(runner, "the duplicating process");
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    if (strcmp(got, want) != 0) {
        fail("reports \"%s\", want \"%s\"", got, want);
    }
}

static void daemon_body(void) {
    if (daemon(1, 1) != 0) {
        fail("daemon: %s", strerror(errno));
    }
}

/* daemon forks twice; the two processes in between end inside it. */
static void case_daemon(void) {
    run_duplication(daemon_body, "0: P A; 1: C P A; 2: C E");
}

static void forkpty_body(void) {
    int master;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid < 0) {
        fail("forkpty: %s", strerror(errno));
    }
    if (pid == 0) {
        report('E');
        _exit(0);
    }
    expect_child_ok(pid, "forkpty");
    close(master);
}

static void case_forkpty(void) {
    run_duplication(forkpty_body, "0: P A E; 1: C E");
}

static void wordexp_body(void) {
    wordexp_t we;
    int r = wordexp("$(echo expanded)", &we, 0);
    if (r != 0 || we.we_wordc != 1 || strcmp(we.we_wordv[0], "expanded") != 0) {
        fail("wordexp returned %d", r);
    }
    wordfree(&we);
}

/* wordexp's new process runs a shell for the expansion. */
static void case_wordexp(void) {
    run_duplication(wordexp_body, "0: P A E; 1: C");
}

static void spawning_body(void) {
    if (system("exit 0") != 0) {
        fail("system");
    }
    FILE *p = popen("exit 0", "r");
    if (p == NULL || pclose(p) != 0) {
        fail("popen");
    }
    pid_t pid;
    char *argv[] = {"sh", "-c", "exit 0", NULL};
    if (posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ) != 0) {
        fail("posix_spawn");
    }
    expect_child_ok(pid, "posix_spawn");
    pid = vfork();
    if (pid == 0) {
        _exit(0);
    }
    expect_child_ok(pid, "vfork");
}

/* system, popen, posix_spawn and vfork run no fork handlers. */
static void case_no_handlers(void) {
    run_duplication(spawning_body, "0: E");
}

/* ---- start-ups whose early code forks or duplicates ---- */

/* The early code (early.c) runs before the library's constructors: linked
 * into the linked program ahead of the library and into the static one at an
 * earlier priority; preloaded ahead of it into the plain program, or alone,
 * with PTFORK_TEST_ALONE set, to show what musl alone does. */
#if defined(FORKS_LINKED_RACERS) || defined(FORKS_STATIC_RACERS)
const char *ptfork_test_early_result(void);
static const char *early_result(void) {
    return ptfork_test_early_result();
}
#else
static const char *early_result(void) {
    void *symbol = dlsym(RTLD_DEFAULT, "ptfork_test_early_result");
    const char *(*result_fn)(void);
    if (symbol == NULL) {
        return "the early library is not loaded";
    }
    memcpy(&result_fn, &symbol, sizeof result_fn);
    return result_fn();
}
#endif

/* Runs this program once more as `child_case`, in a process group of its own,
 * with the early code doing `early`; returns its exit status. A run that
 * hangs or fails is killed with its whole group, whose processes may be
 * deadlocked with every signal held back. */
static int run_start_up(const char *child_case, const char *early) {
    char emulator[512] = "";
    const char *emulated = getenv("PTFORK_EMULATED");
    if (emulated != NULL) {
        snprintf(emulator, sizeof emulator, "%s", emulated);
    }
    char *argv[16];
    int argc = 0;
    for (char *word = strtok(emulator, " "); word != NULL && argc < 12; word = strtok(NULL, " ")) {
        argv[argc++] = word;
    }
    argv[argc++] = (char *)self_path;
    argv[argc++] = (char *)child_case;
    argv[argc] = NULL;
    char preload[2048] = "";
    if (strcmp(FORKS_MODE, "preloaded") == 0) {
        const char *early_library = getenv("PTFORK_TEST_EARLY_LIBRARY");
        const char *library = getenv("PTFORK_TEST_LIBRARY");
        if (early_library == NULL || library == NULL) {
            fail("PTFORK_TEST_EARLY_LIBRARY or PTFORK_TEST_LIBRARY names no library");
        }
        if (getenv("PTFORK_TEST_ALONE") != NULL) {
            snprintf(preload, sizeof preload, "%s", early_library);
        } else {
            snprintf(preload, sizeof preload, "%s:%s", early_library, library);
        }
    }
    if (setenv("PTFORK_TEST_EARLY", early, 1) != 0 ||
        (preload[0] != '\0' && setenv("LD_PRELOAD", preload, 1) != 0)) {
        fail("setenv");
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0], NULL, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    unsetenv("LD_PRELOAD");
    unsetenv("PTFORK_TEST_EARLY");
    if (r != 0) {
        fail("posix_spawn %s: %s", argv[0], strerror(r));
    }
    int status = -1;
    for (int waited = 0; waited < 60 * 100; ++waited) {
        int raw;
        pid_t got = waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (got < 0 && errno != EINTR) {
            fail("waitpid(%d): %s", (int)pid, strerror(errno));
        }
        sleep_ms(10);
    }
    if (status != 0) {
        kill(-pid, SIGKILL);
        if (status < 0) {
            waitpid(pid, NULL, 0);
        }
    }
    return status;
}

static void start_ups(const char *child_case, const char *early, int n) {
    if (self_path == NULL) {
        fail("cannot find this program");
    }
    for (int run = 0; run < n; ++run) {
        int status = run_start_up(child_case, early);
        if (status < 0) {
            fail("start-up %d of %d hung (killed after 60 s)", run, n);
        }
        if (status != 0) {
            fail("start-up %d of %d failed (exit %d)", run, n, status);
        }
    }
}

/* Handlers that take a lock in prepare and free it after: a prepare phase run
 * twice deadlocks, with signals held back. */
static pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock_prepare(void) {
    pthread_mutex_lock(&handler_lock);
}
static void unlock_after(void) {
    pthread_mutex_unlock(&handler_lock);
}

static void locked_daemon_body(void) {
    atfork_or_fail(lock_prepare, unlock_after, unlock_after);
    daemon_body();
}
static void locked_forkpty_body(void) {
    atfork_or_fail(lock_prepare, unlock_after, unlock_after);
    forkpty_body();
}
static void locked_wordexp_body(void) {
    atfork_or_fail(lock_prepare, unlock_after, unlock_after);
    wordexp_body();
}

/* Threads of the early code all forked at once during start-up; now the C
 * library's own duplications run each handler once, as they do with musl
 * alone, and mutex handlers do not deadlock. */
static void case_startup_forks_child(void) {
    const char *early = early_result();
    if (strcmp(early, "forks 4 of 4") != 0) {
        fail("the early code: %s, want forks 4 of 4", early);
    }
    run_duplication(locked_daemon_body, "0: P A; 1: C P A; 2: C E");
    run_duplication(locked_forkpty_body, "0: P A E; 1: C E");
    run_duplication(locked_wordexp_body, "0: P A E; 1: C");
    _exit(0);
}

static void case_startup_forks(void) {
    start_ups("startup_forks_child", "forks", rounds(20));
}

/* Handlers recorded by the early code run around the C library's own
 * duplications that it makes right after. */
static void case_startup_duplications_child(void) {
    const char *want = "wordexp ok, forkpty ok: prepare 2 parent 2 child 2";
    const char *early = early_result();
    if (strcmp(early, want) != 0) {
        fail("the early code: %s, want %s", early, want);
    }
    _exit(0);
}

static void case_startup_duplications(void) {
    start_ups("startup_duplications_child", "duplications", rounds(5));
}

/* ---- which fork and pthread_atfork the program calls ---- */

static void case_binding(void) {
    if (strcmp(FORKS_MODE, "static") == 0) {
        skip("a static program holds one definition of each; the other cases show which");
    }
    pid_t (*const fork_fn)(void) = fork;
    int (*const atfork_fn)(void (*)(void), void (*)(void), void (*)(void)) = pthread_atfork;
    void *names[2];
    memcpy(&names[0], &fork_fn, sizeof names[0]);
    memcpy(&names[1], &atfork_fn, sizeof names[1]);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        Dl_info info = {0};
        if (dladdr(names[i], &info) == 0 || info.dli_fname == NULL ||
            strstr(info.dli_fname, "libptfork") == NULL) {
            fail("%s is from %s", i == 0 ? "fork" : "pthread_atfork",
                 info.dli_fname != NULL ? info.dli_fname : "nowhere");
        }
    }
}

struct forks_case {
    const char *name;
    void (*run)(void);
};

/* The suite's cases: tests/c/CMakeLists.txt reads their names off this table. */
static const struct forks_case cases[] = {
    {"order", case_order},
    {"register_in_prepare", case_register_in_prepare},
    {"register_in_prepare_threaded", case_register_in_prepare_threaded},
    {"fork_in_prepare", case_fork_in_prepare},
    {"fork_in_prepare_threaded", case_fork_in_prepare_threaded},
    {"child_handler_forks_threaded", case_child_handler_forks_threaded},
    {"caught_registration", case_caught_registration},
    {"signal_in_prepare_threaded", case_signal_in_prepare_threaded},
    {"signal_storm", case_signal_storm},
    {"stdio_other_thread", case_stdio_other_thread},
    {"stdio_own_lock", case_stdio_own_lock},
    {"stdio_own_lock_threaded", case_stdio_own_lock_threaded},
    {"enomem", case_enomem},
    {"plugin", case_plugin},
    {"daemon", case_daemon},
    {"forkpty", case_forkpty},
    {"wordexp", case_wordexp},
    {"no_handlers", case_no_handlers},
    {"binding", case_binding},
    {"own_lock_signalled", case_own_lock_signalled},
    {"own_lock_signalled_threaded", case_own_lock_signalled_threaded},
    {"daemon_own_lock_signalled", case_daemon_own_lock_signalled},
    {"daemon_own_lock_signalled_threaded", case_daemon_own_lock_signalled_threaded},
    {"startup_race", case_startup_race},
    {"startup_forks", case_startup_forks},
    {"startup_duplications", case_startup_duplications},
};

/* What the cases above start this program again as. */
static const struct forks_case started[] = {
    {"startup_race_child", case_startup_race_child},
    {"startup_forks_child", case_startup_forks_child},
    {"startup_duplications_child", case_startup_duplications_child},
};

static const struct forks_case *find_case(const char *name) {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(name, cases[i].name) == 0) {
            return &cases[i];
        }
    }
    for (size_t i = 0; i < sizeof started / sizeof started[0]; ++i) {
        if (strcmp(name, started[i].name) == 0) {
            return &started[i];
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    const struct forks_case *found = find_case(argv[1]);
    if (found == NULL) {
        fprintf(stderr, "no case %s\n", argv[1]);
        return 2;
    }
    current_case = found->name;
    self_path = realpath(argv[0], NULL);
    /* The preload is for this program only: the shells that some
     * cases start are built for another C library. */
    unsetenv("LD_PRELOAD");
    /* A hang anywhere in this process ends it, as a failure. */
    alarm(90);
    found->run();
    printf("ok %s (%s)\n", current_case, FORKS_MODE);
    return 0;
}
