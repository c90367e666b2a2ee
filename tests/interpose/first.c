/* SPDX-License-Identifier: MIT */
/* The process's first registration, interrupted at each of its instructions.
 * The first registration is where a library that records fork handlers may
 * set itself up (record something with the C library, say), so it is tried
 * on its own, in a program built without this library.
 *
 * A traced process is stopped just before its first pthread_atfork and
 * stepped through it once, to learn the instructions it runs. Then, one
 * trial per instruction, a fresh traced process is run to that instruction
 * (by a breakpoint) and there:
 *   other-thread-forks   another thread of the process forks (or, with
 *                        other-thread-forkpty, calls forkpty, a duplication
 *                        of the C library's own);
 *   handler-registers    a signal handler on the registering thread
 *                        registers (CASE-1: one thread, CASE-2: an idle
 *                        second thread as well);
 *   handler-forks        a signal handler on the registering thread forks.
 * Every process that comes out of a trial then checks its registry: fork,
 * forkpty and daemon each run every handler recorded there exactly once, and
 * the same handlers in all three; the new process of the other thread's fork
 * registers handlers of its own first, as that is its first registration.
 * Every process bounds its own time, and every wait is bounded: a hang fails
 * the trial.
 *
 * The instructions tried are those of the fork-handling library in use and
 * of the C library's registration entry: the allocator and the dynamic
 * loader, which the registration calls, are the C library's, and a signal
 * handler that registers or forks inside them may hang as with the C library
 * alone.
 *
 * Usage: first CASE. Prints "every trial: whole" and exits 0, or says which
 * trial failed; exits 77 where no process can be single-stepped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* The trials place breakpoints, which they do on x86 alone. */
#if defined(__x86_64__)
#define PC_OF(regs) ((regs).rip)
#elif defined(__i386__)
#define PC_OF(regs) ((regs).eip)
#endif

#ifdef PC_OF
enum { CHILD_LIMIT_S = 20, TRIAL_LIMIT_S = 30, MAX_STEPS = 400000 };

/* --- Handlers, counted per process ---------------------------------------- */

/* Three triples: the first registration's (T), the one a signal handler makes
 * inside it (H), and the one the other thread's new process makes (N). */
enum { T_P, T_A, T_C, H_P, H_A, H_C, N_P, N_A, N_C, HANDLERS };
static volatile int counts[HANDLERS];

static void tp(void) {
    counts[T_P] += 1;
}
static void ta(void) {
    counts[T_A] += 1;
}
static void tc(void) {
    counts[T_C] += 1;
}
static void hp(void) {
    counts[H_P] += 1;
}
static void ha(void) {
    counts[H_A] += 1;
}
static void hc(void) {
    counts[H_C] += 1;
}
static void np(void) {
    counts[N_P] += 1;
}
static void na(void) {
    counts[N_A] += 1;
}
static void nc(void) {
    counts[N_C] += 1;
}

/* --- Bounded waits ------------------------------------------------------------ */

/* 1 when `pid` exited with status 0 within the limit; kills it otherwise. */
static int exits_cleanly(pid_t pid, int seconds) {
    int status = 0;
    for (int tries = 0; tries < seconds * 1000; tries++) {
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

/* Reads exactly `n` bytes within the limit. */
static int read_all(int fd, void *buf, size_t n, int seconds) {
    size_t got = 0;
    struct pollfd p = {fd, POLLIN, 0};
    while (got < n) {
        int r = poll(&p, 1, seconds * 1000);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r != 1) {
            return 0;
        }
        ssize_t k = read(fd, (char *)buf + got, n - got);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return 0;
        }
        got += (size_t)k;
    }
    return 1;
}

/* --- What a process's registry holds -------------------------------------- */

enum { BY_FORK, BY_FORKPTY, BY_DAEMON };

/* In a new process: send the counts and end. */
static void report_and_exit(int fd) {
    int copy[HANDLERS];
    for (int i = 0; i < HANDLERS; i++) {
        copy[i] = counts[i];
    }
    _exit(write(fd, copy, sizeof copy) == (ssize_t)sizeof copy ? 0 : 1);
}

/* One duplication. The caller's counts go to `caller` (all -1 for daemon,
 * whose caller ends inside it), the new process's to `made`. */
static int duplicate(int how, int caller[HANDLERS], int made[HANDLERS]) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    for (int i = 0; i < HANDLERS; i++) {
        counts[i] = 0;
        caller[i] = -1;
    }
    pid_t pid = -1;
    int ok = 1;
    int master = -1; /* held until the new process has ended: closing it hangs that up */
    if (how == BY_FORK) {
        pid = fork();
        if (pid == 0) {
            alarm(CHILD_LIMIT_S);
            report_and_exit(fds[1]);
        }
    } else if (how == BY_FORKPTY) {
        pid = forkpty(&master, NULL, NULL, NULL);
        if (pid == 0) {
            alarm(CHILD_LIMIT_S);
            report_and_exit(fds[1]);
        }
    } else {
        /* daemon ends its caller: a helper calls it, and the new process that
         * daemon makes reports. */
        pid = fork();
        if (pid == 0) {
            alarm(CHILD_LIMIT_S);
            for (int i = 0; i < HANDLERS; i++) {
                counts[i] = 0;
            }
            if (daemon(1, 1) != 0) {
                _exit(1);
            }
            report_and_exit(fds[1]);
        }
    }
    close(fds[1]);
    if (how != BY_DAEMON) {
        for (int i = 0; i < HANDLERS; i++) {
            caller[i] = counts[i];
        }
    }
    ok = pid > 0 && read_all(fds[0], made, sizeof(int) * HANDLERS, CHILD_LIMIT_S);
    close(fds[0]);
    ok = pid > 0 && exits_cleanly(pid, CHILD_LIMIT_S) && ok;
    if (master >= 0) {
        close(master);
    }
    return ok;
}

/* Which triples (bit 0: T, 1: H, 2: N) a duplication ran, each exactly once
 * and whole on both sides; -1 if any ran twice or in part. A new process's
 * copy of the caller's prepare counts comes with it. */
static int triples_run(const int caller[HANDLERS], const int made[HANDLERS]) {
    int mask = 0;
    for (int t = 0; t < 3; t++) {
        const int *c = caller + 3 * t, *m = made + 3 * t;
        int in_made = m[0] == 1 && m[1] == 0 && m[2] == 1;
        int none_made = m[0] == 0 && m[1] == 0 && m[2] == 0;
        int in_caller = c[0] == -1 || (c[0] == 1 && c[1] == 1 && c[2] == 0);
        int none_caller = c[0] == -1 || (c[0] == 0 && c[1] == 0 && c[2] == 0);
        if (in_made && in_caller) {
            mask |= 1 << t;
        } else if (!(none_made && none_caller)) {
            return -1;
        }
    }
    return mask;
}

/* The registry holds every triple in `required`, perhaps those in
 * `optional`, and nothing else, and fork, forkpty and daemon agree. */
static int registry_is_whole(int required, int optional) {
    int seen = -2;
    for (int how = BY_FORK; how <= BY_DAEMON; how++) {
        int caller[HANDLERS], made[HANDLERS];
        if (!duplicate(how, caller, made)) {
            return 0;
        }
        int mask = triples_run(caller, made);
        if (mask < 0 || (mask & required) != required || (mask & ~(required | optional)) != 0 ||
            (seen != -2 && mask != seen)) {
            return 0;
        }
        seen = mask;
    }
    return 1;
}

/* --- The traced process ------------------------------------------------------ */

enum { OTHER_THREAD_FORKS, HANDLER_REGISTERS, HANDLER_FORKS };
static int trial_case;
static int threaded;
static int by_forkpty; /* the other thread duplicates by forkpty */

static int commands[2]; /* the tracer asks the other thread to fork */
static int replies[2];  /* the other thread says it has forked */
static volatile int handler_result = -1;
static pid_t handler_child = 0;
static volatile int in_handler_child = 0;

static void on_signal(int sig) {
    (void)sig;
    int saved = errno;
    if (trial_case == HANDLER_REGISTERS) {
        handler_result = pthread_atfork(hp, ha, hc);
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(CHILD_LIMIT_S);
            in_handler_child = 1;
        } else {
            handler_child = pid;
        }
        handler_result = pid < 0 ? 1 : 0;
    }
    errno = saved;
}

static volatile int other_verdict = -1; /* the other thread's new process's */

static void *other_thread(void *arg) {
    (void)arg;
    char c = 0;
    while (read(commands[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c != 'f') {
        return NULL; /* an idle thread, told that the trial is over */
    }
    int master = -1;
    pid_t pid = by_forkpty ? forkpty(&master, NULL, NULL, NULL) : fork();
    if (pid == 0) {
        alarm(CHILD_LIMIT_S);
        /* The registration that the first one caught is whole or absent;
         * this process's own first registration comes next. */
        int ok = pthread_atfork(np, na, nc) == 0 && registry_is_whole(1 << 2, 1 << 0);
        _exit(ok ? 0 : 1);
    }
    (void)!write(replies[1], "d", 1);
    other_verdict = pid > 0 && exits_cleanly(pid, CHILD_LIMIT_S);
    if (master >= 0) {
        close(master);
    }
    return NULL;
}

/* Where the tracer stops stepping: the first registration has returned. */
__attribute__((noinline)) void registration_done(void) {
    __asm__ volatile("");
}

static void traced(void) {
    int ok = ptrace(PTRACE_TRACEME, 0, NULL, NULL) == 0;
    alarm(TRIAL_LIMIT_S);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ok = sigaction(SIGUSR1, &action, NULL) == 0 && ok;
    pthread_t other;
    int have_other = trial_case == OTHER_THREAD_FORKS || threaded;
    if (have_other) {
        ok = pthread_create(&other, NULL, other_thread, NULL) == 0 && ok;
    }
    raise(SIGSTOP);
    ok = pthread_atfork(tp, ta, tc) == 0 && ok;
    registration_done();
    /* The handler's new process has none of this one's other threads. */
    if (have_other && !in_handler_child) {
        /* A thread still waiting is told that the trial is over. */
        ok = write(commands[1], "q", 1) == 1 && pthread_join(other, NULL) == 0 && ok;
        ok = (trial_case != OTHER_THREAD_FORKS || other_verdict == 1) && ok;
    }
    if (trial_case == HANDLER_REGISTERS) {
        ok = handler_result == 0 && registry_is_whole(1 << 0 | 1 << 1, 0) && ok;
    } else {
        ok = (trial_case != HANDLER_FORKS || handler_result == 0) && registry_is_whole(1 << 0, 0) &&
             ok;
    }
    if (handler_child > 0) {
        ok = exits_cleanly(handler_child, TRIAL_LIMIT_S) && ok;
    }
    _exit(ok ? 0 : 1);
}

/* --- The tracer --------------------------------------------------------------- */

static uintptr_t pc_of(pid_t pid) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) {
        return 0;
    }
    return (uintptr_t)PC_OF(regs);
}

static int set_pc(pid_t pid, uintptr_t pc) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) {
        return 0;
    }
    PC_OF(regs) = pc;
    return ptrace(PTRACE_SETREGS, pid, NULL, &regs) == 0;
}

static int stopped_by(pid_t pid, int sig) {
    int status = 0;
    return waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status) && WSTOPSIG(status) == sig;
}

static int step(pid_t pid) {
    return ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) == 0 && stopped_by(pid, SIGTRAP);
}

/* Starts a traced process and waits until it stops itself before the call.
 * Each one gets pipes of its own to the tracer. */
static pid_t start_traced(void) {
    static int have_pipes = 0;
    if (have_pipes) {
        close(commands[0]);
        close(commands[1]);
        close(replies[0]);
        close(replies[1]);
    }
    have_pipes = pipe(commands) == 0 && pipe(replies) == 0;
    if (!have_pipes) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        traced();
    }
    int status = 0;
    for (;;) {
        if (pid < 0 || waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
            return -1;
        }
        if (WSTOPSIG(status) == SIGSTOP) {
            return pid;
        }
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status));
    }
}

static void end_traced(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, __WALL);
}

/* Runs a stopped traced process on to the `nth` time (from 1) that it is
 * about to run the instruction at `pc`, by a breakpoint there. */
static int run_to(pid_t pid, uintptr_t pc, int nth) {
    uintptr_t word_at = pc & ~(uintptr_t)(sizeof(long) - 1);
    unsigned shift = (unsigned)(pc - word_at) * 8;
    errno = 0;
    long original = ptrace(PTRACE_PEEKTEXT, pid, (void *)word_at, NULL);
    if (errno != 0) {
        return 0;
    }
    long trap = (long)(((unsigned long)original & ~(0xfful << shift)) | (0xccul << shift));
    for (int hits = 0;;) {
        if (ptrace(PTRACE_POKETEXT, pid, (void *)word_at, (void *)trap) != 0 ||
            ptrace(PTRACE_CONT, pid, NULL, NULL) != 0 || !stopped_by(pid, SIGTRAP) ||
            pc_of(pid) != pc + 1 ||
            ptrace(PTRACE_POKETEXT, pid, (void *)word_at, (void *)original) != 0 ||
            !set_pc(pid, pc)) {
            return 0;
        }
        if (++hits == nth) {
            return 1;
        }
        if (!step(pid)) {
            return 0;
        }
    }
}

/* The instructions worth a trial: this library's and the C library's
 * registration entry's. */
static int worth_a_trial(uintptr_t pc) {
    Dl_info info;
    if (dladdr((void *)pc, &info) == 0 || info.dli_fname == NULL) {
        return 0;
    }
    const char *base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    return strncmp(base, "libptfork", 9) == 0 ||
           (info.dli_sname != NULL && strcmp(info.dli_sname, "__register_atfork") == 0 &&
            strncmp(base, "libc.so", 7) == 0);
}

static int trial(uintptr_t pc, int nth) {
    pid_t pid = start_traced();
    if (pid < 0) {
        return 0;
    }
    if (!run_to(pid, pc, nth)) {
        end_traced(pid);
        return 0;
    }
    long sig = 0;
    if (trial_case == OTHER_THREAD_FORKS) {
        /* The other thread forks while this one stands here; if its fork
         * waits on a lock that this thread holds, this one goes on after a
         * while, and the fork follows. */
        (void)!write(commands[1], "f", 1);
        char c;
        struct pollfd p = {replies[0], POLLIN, 0};
        if (poll(&p, 1, 200) == 1) {
            (void)!read(replies[0], &c, 1);
        }
    } else {
        sig = SIGUSR1;
    }
    ptrace(PTRACE_DETACH, pid, NULL, (void *)sig);
    return exits_cleanly(pid, TRIAL_LIMIT_S);
}

static int run_case(void) {
    pid_t pid = start_traced();
    if (pid < 0) {
        printf("no traced process could be started\n");
        return 1;
    }
    static uintptr_t pcs[MAX_STEPS];
    long n = 0;
    uintptr_t done = (uintptr_t)&registration_done;
    while (n < MAX_STEPS && (pcs[n] = pc_of(pid)) != done && pcs[n] != 0 && step(pid)) {
        n++;
    }
    end_traced(pid);
    if (n == 0 || n == MAX_STEPS || pcs[n] != done) {
        printf("the first registration did not end within %d steps\n", MAX_STEPS);
        return 1;
    }
    long tried = 0;
    for (long k = 0; k < n; k++) {
        int seen_before = 0;
        for (long j = 0; j < k; j++) {
            seen_before += pcs[j] == pcs[k];
        }
        if (seen_before > 0 || !worth_a_trial(pcs[k])) {
            continue;
        }
        tried++;
        if (!trial(pcs[k], 1)) {
            Dl_info info;
            memset(&info, 0, sizeof info);
            dladdr((void *)pcs[k], &info);
            const char *base = info.dli_fname ? strrchr(info.dli_fname, '/') : NULL;
            printf("trial at step %ld of %ld (%s+%#lx, %s) failed\n", k, n,
                   info.dli_sname ? info.dli_sname
                   : base         ? base + 1
                                  : "?",
                   (unsigned long)(pcs[k] -
                                   (uintptr_t)(info.dli_sname ? info.dli_saddr : info.dli_fbase)),
                   trial_case == OTHER_THREAD_FORKS ? "another thread forked there"
                   : trial_case == HANDLER_FORKS    ? "a signal handler forked there"
                                                    : "a signal handler registered there");
            return 1;
        }
    }
    if (tried == 0) {
        printf("no instruction of the first registration was worth a trial\n");
        return 1;
    }
    fprintf(stderr, "first: %ld trials over %ld steps\n", tried, n);
    printf("every trial: whole\n");
    return 0;
}

/* Why this system cannot single-step a traced process, or NULL if it can. */
static const char *why_no_stepping(void) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) {
            _exit(2);
        }
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return "no process to probe ptrace with";
    }
    if (WIFEXITED(status)) {
        return "ptrace is refused or not implemented here (as under qemu-user)";
    }
    int can = step(pid);
    end_traced(pid);
    return can ? NULL : "this kernel cannot single-step a traced process";
}
#endif

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
#ifdef PC_OF
    const char *c = argc > 1 ? argv[1] : "";
    if (strcmp(c, "other-thread-forks") == 0 || strcmp(c, "other-thread-forkpty") == 0) {
        trial_case = OTHER_THREAD_FORKS;
        by_forkpty = strcmp(c, "other-thread-forkpty") == 0;
    } else if (strncmp(c, "handler-registers-", 18) == 0) {
        trial_case = HANDLER_REGISTERS;
        threaded = c[18] == '2';
    } else if (strncmp(c, "handler-forks-", 14) == 0) {
        trial_case = HANDLER_FORKS;
        threaded = c[14] == '2';
    } else {
        fprintf(stderr,
                "usage: %s other-thread-forks|other-thread-forkpty|handler-registers-1|"
                "handler-registers-2|handler-forks-1|handler-forks-2\n",
                argv[0]);
        return 2;
    }
    const char *why = why_no_stepping();
    if (why != NULL) {
        printf("skipped: %s\n", why);
        return 77;
    }
    return run_case();
#else
    (void)argc;
    (void)argv;
    printf("skipped: the trials place their breakpoints on x86 only\n");
    return 77;
#endif
}
