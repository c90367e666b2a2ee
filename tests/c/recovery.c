/* SPDX-License-Identifier: MIT */
/* The new process's recovery of a registration that another thread was
 * making, in plain C, one case a run: `recovery CASE`. Built like forks.c,
 * static, linked and preloaded (RECOVERY_MODE).
 *
 * The other thread's block is served on a trapped page: its first store
 * there faults, and the thread parks in the fault handler, holding the
 * registry lock. The new process's recovery stores to the same block and
 * faults too; that fault raises SIGUSR1, held back until the fault handler
 * returns, so the signal's handler forks or registers right at that store,
 * unless the new process still holds signals back itself.
 *
 * The program brings its own allocator, which never reuses memory, so that
 * it can serve one block where it wants it, in every linking. Exit 0:
 * passed; 77: skipped, with the reason on stdout; anything else, or a hang
 * (each process is bounded by an alarm, each child by a bounded wait), is a
 * failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef RECOVERY_MODE
#error "the build names the mode: static, linked or preloaded"
#endif

enum { time_limit = 30 };

static const char *current_case = "?";

__attribute__((noreturn)) static void fail(const char *what) {
    fprintf(stderr, "FAIL %s (%s, pid %d): %s\n", current_case, RECOVERY_MODE, (int)getpid(), what);
    _exit(1);
}

#define OWN_ALLOCATOR_BYTES (32 << 20)
#include "own_allocator.h"

/* What ran, in this process and inherited by its new ones. */
static char events[256];
static size_t events_used;

static void record(const char *event) {
    size_t n = strlen(event);
    if (events_used + n + 2 < sizeof events) {
        if (events_used != 0) {
            events[events_used++] = ' ';
        }
        memcpy(events + events_used, event, n);
        events_used += n;
        events[events_used] = '\0';
    }
}

#define HANDLER(name)        \
    static void name(void) { \
        record(#name);       \
    }
HANDLER(P1)
HANDLER(A1)
HANDLER(C1)
HANDLER(Px)
HANDLER(Ax)
HANDLER(Cx)
HANDLER(Ph)
HANDLER(Ah)
HANDLER(Ch)
HANDLER(Pw)
HANDLER(Aw)
HANDLER(Cw)
HANDLER(Ag)

static int wait_bounded(pid_t pid) {
    for (int i = 0; i < time_limit * 100; ++i) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (got < 0 && errno != EINTR) {
            return 0;
        }
        struct timespec tick = {0, 10000000L};
        nanosleep(&tick, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return 0;
}

/* One more fork, in the process at hand: `parent` and `child` are what each
 * side must have run, in order. */
static int forks_as(const char *parent, const char *child) {
    events_used = 0;
    events[0] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        _exit(strcmp(events, child) == 0 ? 0 : 1);
    }
    return pid > 0 && wait_bounded(pid) && strcmp(events, parent) == 0;
}

/* The same, where either of two orders is right, one for both sides. */
static int forks_as_either(const char *parent, const char *child, const char *other_parent,
                           const char *other_child) {
    events_used = 0;
    events[0] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        _exit(strcmp(events, child) == 0 ? 0 : strcmp(events, other_child) == 0 ? 3 : 1);
    }
    if (pid < 0) {
        return 0;
    }
    if (strcmp(events, parent) == 0) {
        return wait_bounded(pid);
    }
    if (strcmp(events, other_parent) != 0) {
        wait_bounded(pid);
        return 0;
    }
    int status = 0;
    alarm(time_limit);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
}

/* The trap: two pages, the first of which faults once armed. */
static char *trap;
static long page;
static pthread_t parker;
static int parked;
static sem_t go, held, release;
static int echo; /* the signal that other faults on the trap raise */

static void on_fault(int sig, siginfo_t *info, void *context) {
    (void)context;
    char *at = info->si_addr;
    if (trap == NULL || at < trap || at >= trap + 2 * page) {
        signal(sig, SIG_DFL);
        return;
    }
    int parks = pthread_equal(pthread_self(), parker) && !__atomic_exchange_n(&parked, 1, 0);
    if (parks) {
        sem_post(&held);
        while (sem_wait(&release) != 0) {
        }
    }
    mprotect(trap, (size_t)(2 * page), PROT_READ | PROT_WRITE);
    if (echo != 0 && !parks) {
        raise(echo);
    }
}

static void set_trap(int signo) {
    page = sysconf(_SC_PAGESIZE);
    trap =
        mmap(NULL, (size_t)(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (trap == MAP_FAILED) {
        fail("mmap");
    }
    parked = 0;
    echo = signo;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (signo != 0) {
        sigaddset(&action.sa_mask, signo);
    }
    sigaction(SIGSEGV, &action, NULL);
    sigaction(SIGBUS, &action, NULL);
}

static void on(int signo, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, NULL);
}

/* The thread that parks inside its registration, its block on the trap. */
static void *block_at;
static void (*parked_prepare)(void), (*parked_parent)(void), (*parked_child)(void);

static void *registrant(void *unused) {
    (void)unused;
    while (sem_wait(&go) != 0) {
    }
    __atomic_store_n(&served, block_at, __ATOMIC_SEQ_CST);
    pthread_atfork(parked_prepare, parked_parent, parked_child);
    return NULL;
}

static pthread_t park_a_registration(void (*prepare)(void), void (*parent)(void),
                                     void (*child)(void), void *block) {
    pthread_t thread;
    parked_prepare = prepare;
    parked_parent = parent;
    parked_child = child;
    block_at = block;
    sem_init(&go, 0, 0);
    sem_init(&held, 0, 0);
    sem_init(&release, 0, 0);
    if (pthread_create(&thread, NULL, registrant, NULL) != 0) {
        fail("pthread_create");
    }
    parker = thread;
    mprotect(trap, (size_t)(2 * page), PROT_NONE);
    sem_post(&go);
    while (sem_wait(&held) != 0) {
    }
    return thread;
}

/* caught_fork, caught_register: the signal at the recovery's store. */
static volatile sig_atomic_t echoes;
static volatile pid_t echo_child;
static _Alignas(16) char echo_block[64];

static void on_echo_forks(int sig) {
    (void)sig;
    int saved = errno;
    echoes = echoes + 1;
    pid_t pid = fork();
    if (pid > 0) {
        echo_child = pid;
    } else if (pid == 0) {
        alarm(time_limit);
    }
    errno = saved;
}

static void on_echo_registers(int sig) {
    (void)sig;
    echoes = echoes + 1;
    __atomic_store_n(&served, echo_block, __ATOMIC_SEQ_CST);
    if (pthread_atfork(Ph, Ah, Ch) != 0) {
        echoes = echoes + 100;
    }
}

static int caught(int registers, int at_prepare) {
    if (pthread_atfork(P1, A1, C1) != 0) {
        fail("first registration");
    }
    set_trap(SIGUSR1);
    on(SIGUSR1, registers ? on_echo_registers : on_echo_forks, 0);
    /* The whole block on the trapped page; or only its prepare node, the
     * last two words of it, so that the other two nodes get linked first. */
    void *block = at_prepare ? trap + page - 2 * (long)sizeof(void *) : trap;
    pthread_t other = park_a_registration(Px, Ax, Cx, block);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(time_limit);
        /* A handler that registers while the recovery still links the
         * caught registration goes on without waiting, as one that interrupts
         * a registration does: where signals are open during the recovery,
         * its registration is linked among the caught one's, and counts as
         * the older of the two. */
        int ok =
            echoes == 1 && (registers ? forks_as_either("Ph Px P1 A1 Ax Ah", "Ph Px P1 C1 Cx Ch",
                                                        "Px Ph P1 A1 Ah Ax", "Px Ph P1 C1 Ch Cx")
                                      : forks_as("Px P1 A1 Ax", "Px P1 C1 Cx"));
        if (!registers && echo_child > 0) {
            ok = wait_bounded(echo_child) && ok;
        }
        _exit(ok ? 0 : 1);
    }
    sem_post(&release);
    pthread_join(other, NULL);
    if (pid < 0 || !wait_bounded(pid)) {
        fail(
            "a new process hung, lost a handler or ran one twice after a signal in its "
            "recovery");
    }
    return 0;
}

/* c_library_child: a child handler in the C library's own registry, which
 * runs inside the C library's fork, before fork is back in the new process,
 * registers there, while the lock names a thread that the duplication left
 * behind. */
#ifdef __GLIBC__
static int registered_there; /* only in the first new process */

static void registers_in_the_new_process(void) {
    if (!registered_there) {
        registered_there = 1;
        if (pthread_atfork(Pw, Aw, Cw) != 0) {
            _exit(6);
        }
    }
}

typedef int (*c_library_register)(void (*)(void), void (*)(void), void (*)(void), void *);
#if RECOVERY_STATIC
extern int __register_atfork(void (*)(void), void (*)(void), void (*)(void), void *);
#endif
#endif

static int c_library_child(void) {
#ifndef __GLIBC__
    printf("only the GNU C library runs a registry of its own inside its fork\n");
    return 77;
#else
#if RECOVERY_STATIC
    c_library_register reg = __register_atfork;
#else
    /* Our own name for it answers to this library's entry in a dynamic
     * program; the C library's is found in the C library. */
    void *libc = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
    void *found = libc != NULL ? dlsym(libc, "__register_atfork") : NULL;
    c_library_register reg = NULL;
    memcpy(&reg, &found, sizeof reg);
    if (reg == NULL) {
        fail("the C library's __register_atfork");
    }
#endif
    if (pthread_atfork(P1, A1, C1) != 0) {
        fail("first registration");
    }
    if (reg(NULL, NULL, registers_in_the_new_process, NULL) != 0) {
        fail("registration with the C library");
    }
    set_trap(0);
    pthread_t other = park_a_registration(Px, Ax, Cx, trap);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(time_limit);
        int ok = strcmp(events, "P1 C1 Cx Cw") == 0 &&
                 forks_as("Pw Px P1 A1 Ax Aw", "Pw Px P1 C1 Cx Cw");
        _exit(ok ? 0 : 1);
    }
    sem_post(&release);
    pthread_join(other, NULL);
    if (pid < 0 || !wait_bounded(pid)) {
        fail(
            "a registration in the new process, before fork was back there, hung or lost a "
            "handler");
    }
    return 0;
#endif
}

/* waiter: a thread asleep on the lock, whose signal handler forks; in the
 * new process a thread started there holds the lock until the waiter
 * sleeps again, and its release must wake it. */
static pid_t waiter_tid;
static volatile sig_atomic_t waiter_in_child;
static volatile pid_t waiter_child = -1;
static pthread_t later_holder, releaser;

static int sleeping(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return 0;
    }
    char line[512];
    int asleep = fgets(line, sizeof line, f) != NULL && strstr(line, ") S ") != NULL;
    fclose(f);
    return asleep;
}

static int slept_a_while(pid_t tid) {
    int asleep_for = 0;
    for (int i = 0; i < 5000 && asleep_for < 100; ++i) {
        asleep_for = sleeping(tid) ? asleep_for + 1 : 0;
        struct timespec tick = {0, 1000000L};
        nanosleep(&tick, NULL);
    }
    return asleep_for >= 100;
}

static void *release_once_asleep(void *unused) {
    (void)unused;
    slept_a_while(getpid());
    sem_post(&release);
    return NULL;
}

static void on_usr1_forks(int sig) {
    (void)sig;
    int saved = errno;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(time_limit);
        waiter_in_child = 1;
        set_trap(0);
        later_holder = park_a_registration(NULL, Ag, NULL, trap);
        if (pthread_create(&releaser, NULL, release_once_asleep, NULL) != 0) {
            _exit(3);
        }
    } else {
        waiter_child = pid;
    }
    errno = saved;
}

static void *wait_for_the_lock(void *unused) {
    (void)unused;
    __atomic_store_n(&waiter_tid, (pid_t)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
    int rc = pthread_atfork(Pw, Aw, Cw);
    if (waiter_in_child) {
        int ok = rc == 0 && pthread_join(later_holder, NULL) == 0 &&
                 pthread_join(releaser, NULL) == 0 && forks_as("Pw P1 A1 Ax Ag Aw", "Pw P1 C1 Cw");
        _exit(ok ? 0 : 1);
    }
    return NULL;
}

static int waiter(void) {
    if (pthread_atfork(P1, A1, C1) != 0) {
        fail("first registration");
    }
    on(SIGUSR1, on_usr1_forks, SA_RESTART);
    set_trap(0);
    pthread_t holder = park_a_registration(NULL, Ax, NULL, trap);
    pthread_t w;
    if (pthread_create(&w, NULL, wait_for_the_lock, NULL) != 0) {
        fail("pthread_create");
    }
    while (__atomic_load_n(&waiter_tid, __ATOMIC_SEQ_CST) == 0) {
        sched_yield();
    }
    if (!slept_a_while(waiter_tid)) {
        fail("the waiter never slept on the lock");
    }
    pthread_kill(w, SIGUSR1);
    for (int i = 0; i < 5000 && waiter_child < 0; ++i) {
        struct timespec tick = {0, 1000000L};
        nanosleep(&tick, NULL);
    }
    int ok = waiter_child > 0 && wait_bounded(waiter_child);
    sem_post(&release);
    pthread_join(holder, NULL);
    pthread_join(w, NULL);
    if (!ok) {
        fail("the waiter slept for ever in its new process, or lost a handler");
    }
    return 0;
}

static int caught_fork(void) {
    return caught(0, 0);
}

static int caught_fork_prepare(void) {
    return caught(0, 1);
}

static int caught_register(void) {
    return caught(1, 0);
}

/* A fork from a signal handler that interrupted malloc: the first of the
 * process, which never had a second thread, and later one of a process that
 * has had one, each after a fork of its own. Neither may allocate, since
 * the allocator is in the middle of a call (musl's takes no lock while the
 * process has one thread, and a one-time step at the first fork would enter
 * it again). The handlers run, and each new process can allocate and write
 * to a stream. */
static volatile unsigned long blocks_of_the_fork;
static volatile pid_t fork_in_malloc_child;

static void on_usr1_forks_in_malloc(int signo) {
    (void)signo;
    unsigned long before = __atomic_load_n(&own_blocks, __ATOMIC_RELAXED);
    events_used = 0;
    events[0] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        int ok = strcmp(events, "P1 C1") == 0 && malloc(48) != NULL &&
                 fprintf(stderr, "%s", "") >= 0 && fflush(stderr) == 0;
        _exit(ok ? 0 : 1);
    }
    blocks_of_the_fork = __atomic_load_n(&own_blocks, __ATOMIC_RELAXED) - before;
    fork_in_malloc_child = pid;
}

static void raise_once(void) {
    own_malloc_entered = NULL;
    raise(SIGUSR1);
}

static void fork_in_malloc(const char *when) {
    fork_in_malloc_child = 0;
    own_malloc_entered = raise_once;
    void *volatile block = malloc(64);
    if (block == NULL || fork_in_malloc_child == 0) {
        fprintf(stderr, "%s: ", when);
        fail("the signal handler did not fork inside malloc");
    }
    if (fork_in_malloc_child < 0 || !wait_bounded(fork_in_malloc_child)) {
        fprintf(stderr, "%s: ", when);
        fail("the new process lost a handler, could not allocate or write, or hung");
    }
    if (strcmp(events, "P1 A1") != 0) {
        fprintf(stderr, "%s: ran %s\n", when, events);
        fail("the parent did not run P1 A1");
    }
    if (blocks_of_the_fork != 0) {
        fprintf(stderr, "%s: %lu blocks\n", when, blocks_of_the_fork);
        fail("the fork allocated inside malloc");
    }
}

static void *returns(void *arg) {
    return arg;
}

static int fork_inside_malloc(void) {
    if (pthread_atfork(P1, A1, C1) != 0) {
        fail("registration");
    }
    on(SIGUSR1, on_usr1_forks_in_malloc, SA_RESTART);
    fork_in_malloc("the first fork");
    pthread_t other;
    if (pthread_create(&other, NULL, returns, NULL) != 0 || pthread_join(other, NULL) != 0) {
        fail("pthread_create");
    }
    if (!forks_as("P1 A1", "P1 C1")) {
        fail("the first fork after a second thread");
    }
    fork_in_malloc("a fork after a second thread");
    return 0;
}

/* reused_id: a process that recovered exits, and a later descendant of it
 * is made under its ID (chosen here, in a PID namespace of the test's own)
 * while the lock is caught held once more: that process must recover too,
 * not take the ID that it inherited for one that was recovered already. */
static int write_text(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text);
}

/* A PID namespace whose init is this process's next one: as root directly,
 * otherwise in a user namespace that maps this user to root. Returns null,
 * or what failed. */
static const char *own_pid_namespace(void) {
    if (unshare(CLONE_NEWPID) == 0) {
        return NULL;
    }
    unsigned uid = (unsigned)getuid();
    unsigned gid = (unsigned)getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        return "unshare";
    }
    char map[64];
    snprintf(map, sizeof map, "0 %u 1\n", uid);
    if (!write_text("/proc/self/uid_map", map)) {
        return "uid_map";
    }
    write_text("/proc/self/setgroups", "deny\n"); /* absent before Linux 3.19 */
    snprintf(map, sizeof map, "0 %u 1\n", gid);
    return write_text("/proc/self/gid_map", map) ? NULL : "gid_map";
}

/* Once `id` is free, the namespace's next process gets it. */
static int next_id_is(pid_t id) {
    for (int i = 0; kill(id, 0) == 0 || errno != ESRCH; ++i) {
        if (i == time_limit * 100) {
            return 0;
        }
        struct timespec tick = {0, 10000000L};
        nanosleep(&tick, NULL);
    }
    char text[32];
    snprintf(text, sizeof text, "%d\n", (int)id - 1);
    return write_text("/proc/sys/kernel/ns_last_pid", text);
}

/* The namespace's init. `first` recovers; its new process `second`, made
 * with the lock free, recovers nothing; `first` exits, and `third`, made
 * by `second` under `first`'s ID while `second`'s own registrant holds the
 * lock, must recover. Exit 0, 77 where the ID could not be chosen. */
static int reused_id_lineage(void) {
    if (pthread_atfork(P1, A1, C1) != 0) {
        return 10;
    }
    set_trap(0);
    pthread_t other = park_a_registration(Px, Ax, Cx, trap);
    pid_t first = fork();
    if (first == 0) {
        alarm(time_limit);
        pid_t mine = getpid();
        pid_t second = fork();
        if (second == 0) {
            alarm(time_limit);
            set_trap(0);
            pthread_t again = park_a_registration(Ph, Ah, Ch, trap);
            if (!next_id_is(mine)) {
                printf("the namespace's next process ID could not be chosen\n");
                _exit(77);
            }
            pid_t third = fork();
            if (third == 0) {
                alarm(time_limit);
                _exit(getpid() != mine                                                 ? 77
                      : pthread_atfork(Pw, Aw, Cw) != 0                                ? 12
                      : forks_as("Pw Ph Px P1 A1 Ax Ah Aw", "Pw Ph Px P1 C1 Cx Ch Cw") ? 0
                                                                                       : 13);
            }
            sem_post(&release);
            pthread_join(again, NULL);
            if (third < 0) {
                _exit(14);
            }
            int status = 0;
            alarm(time_limit);
            while (waitpid(third, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 15);
        }
        _exit(second > 0 ? 0 : 16);
    }
    sem_post(&release);
    pthread_join(other, NULL);
    if (first < 0) {
        return 17;
    }
    /* `second` is ours once `first` is gone: wait for both. */
    int result = 0;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, 0);
        if (got < 0) {
            return errno == ECHILD ? result : 18;
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 19;
        if (code != 0 && result == 0) {
            result = code;
        }
    }
}

static int reused_id(void) {
    const char *why = own_pid_namespace();
    if (why != NULL) {
        printf("no PID namespace of its own here (%s: %s): process IDs cannot be chosen\n", why,
               strerror(errno));
        return 77;
    }
    pid_t init = fork();
    if (init == 0) {
        alarm(time_limit * 2);
        _exit(reused_id_lineage());
    }
    int status = 0;
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    int code = init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 20;
    if (code == 77) {
        return 77;
    }
    if (code != 0) {
        fprintf(stderr,
                "exit %d (12: the registration failed, 13: a handler lost or run twice; "
                "14 and up: the set-up; killed: a hang)\n",
                code);
        fail("a process made under the ID of a recovered ancestor did not recover");
    }
    return 0;
}

struct recovery_case {
    const char *name;
    int (*run)(void);
};

/* The suite's cases: tests/c/CMakeLists.txt reads their names off this table. */
static const struct recovery_case cases[] = {
    {"caught_fork", caught_fork},
    {"caught_fork_prepare", caught_fork_prepare},
    {"caught_register", caught_register},
    {"waiter", waiter},
    {"c_library_child", c_library_child},
    {"fork_inside_malloc", fork_inside_malloc},
    {"reused_id", reused_id},
};

int main(int argc, char **argv) {
    alarm(time_limit * 3);
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(argv[1], cases[i].name) == 0) {
            current_case = cases[i].name;
            return cases[i].run();
        }
    }
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
}
