/* SPDX-License-Identifier: MIT */
/* The process's first registration, made while a fork stands between reading
 * the handler lists (all empty) and the C library's fork. A traced process's
 * main thread forks and is stopped by a breakpoint at the entry of the C
 * library's fork; there another thread of it makes the first registration;
 * then the fork goes on. The rules for handlers recorded during a fork: the
 * prepare handler does not run in this fork, nor do the parent and child
 * handlers, whose lists were empty when the fork read them. The next fork
 * runs all three.
 * Usage: race. Prints what ran in each process of both forks, and exits 0
 * if that is as the rules say; exits 77 where no breakpoint can be placed.
 * (The C library alone runs all three in the raced fork: its own fork reads
 * its registry only after the breakpoint.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <gnu/lib-names.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* Breakpoints are placed on x86 alone. */
#if defined(__x86_64__)
#define PC_OF(regs) ((regs).rip)
#elif defined(__i386__)
#define PC_OF(regs) ((regs).eip)
#endif

#ifdef PC_OF
enum { LIMIT_S = 10 };

static volatile int ran_p, ran_a, ran_c;
static void prepare(void) {
    ran_p = ran_p + 1;
}
static void parent(void) {
    ran_a = ran_a + 1;
}
static void child(void) {
    ran_c = ran_c + 1;
}

static int commands[2]; /* the tracer asks the other thread to register */
static int replies[2];  /* the other thread says it has */

static void *registrar(void *arg) {
    (void)arg;
    char c = 0;
    while (read(commands[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c == 'r') {
        char result = pthread_atfork(prepare, parent, child) == 0 ? 'd' : 'e';
        (void)!write(replies[1], &result, 1);
    }
    return NULL;
}

static int exits_cleanly(pid_t pid) {
    int status = 0;
    for (int tries = 0; tries < LIMIT_S * 1000; tries++) {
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

/* Forks once; prints what ran in each process since the last reset, and
 * whether that is `want` ("P A C" counts of the caller, then of the new
 * process). */
static int fork_and_print(const char *which, const char *want) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    ran_p = ran_a = ran_c = 0;
    pid_t pid = fork();
    if (pid == 0) {
        char counts[3] = {(char)('0' + ran_p), (char)('0' + ran_a), (char)('0' + ran_c)};
        _exit(write(fds[1], counts, 3) == 3 ? 0 : 1);
    }
    close(fds[1]);
    char counts[3] = {'?', '?', '?'};
    struct pollfd p = {fds[0], POLLIN, 0};
    int ok = pid > 0 && poll(&p, 1, LIMIT_S * 1000) == 1 && read(fds[0], counts, 3) == 3;
    close(fds[0]);
    ok = pid > 0 && exits_cleanly(pid) && ok;
    char got[8] = {(char)('0' + ran_p), (char)('0' + ran_a), (char)('0' + ran_c), ' ',
                   counts[0],           counts[1],           counts[2],           '\0'};
    int as_wanted = strcmp(got, want) == 0;
    printf("%s: caller P%c A%c C%c, new process P%c A%c C%c%s\n", which, got[0], got[1], got[2],
           got[4], got[5], got[6], as_wanted ? "" : " (WRONG)");
    return ok && as_wanted;
}

static void traced(void) {
    alarm(3 * LIMIT_S);
    pthread_t other;
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0 ||
        pthread_create(&other, NULL, registrar, NULL) != 0) {
        _exit(1);
    }
    raise(SIGSTOP);
    /* Stopped in the C library's fork while the other thread registers. */
    int ok = fork_and_print("the fork the registration raced", "000 000");
    char c = 0;
    ok = read(replies[0], &c, 1) == 1 && c == 'd' && ok;
    ok = pthread_join(other, NULL) == 0 && ok;
    ok = fork_and_print("the next fork", "110 101") && ok;
    _exit(ok ? 0 : 1);
}

/* --- The tracer --------------------------------------------------------------- */

static int stopped_by(pid_t pid, int sig) {
    int status = 0;
    return waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status) && WSTOPSIG(status) == sig;
}

static int run(uintptr_t pc) {
    if (pipe(commands) != 0 || pipe(replies) != 0) {
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        traced();
    }
    if (pid < 0 || !stopped_by(pid, SIGSTOP)) {
        return 0;
    }
    uintptr_t word_at = pc & ~(uintptr_t)(sizeof(long) - 1);
    unsigned shift = (unsigned)(pc - word_at) * 8;
    errno = 0;
    long original = ptrace(PTRACE_PEEKTEXT, pid, (void *)word_at, NULL);
    long trap = (long)(((unsigned long)original & ~(0xfful << shift)) | (0xccul << shift));
    struct user_regs_struct regs;
    const char *failed = NULL;
    if (errno != 0 || ptrace(PTRACE_POKETEXT, pid, (void *)word_at, (void *)trap) != 0 ||
        ptrace(PTRACE_CONT, pid, NULL, NULL) != 0 || !stopped_by(pid, SIGTRAP) ||
        ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0 || (uintptr_t)PC_OF(regs) != pc + 1) {
        failed = "the fork never stopped at the C library's fork";
    } else {
        /* The fork stands at the C library's entry: the other thread makes
         * the first registration, which must not wait for the fork. The
         * reply is left in the pipe for the traced process to read. */
        struct pollfd p = {replies[0], POLLIN, 0};
        if (write(commands[1], "r", 1) != 1 || poll(&p, 1, LIMIT_S * 1000) != 1) {
            failed = "the registration did not finish while the fork stood still";
        }
        PC_OF(regs) = (long)pc;
        if (ptrace(PTRACE_POKETEXT, pid, (void *)word_at, (void *)original) != 0 ||
            ptrace(PTRACE_SETREGS, pid, NULL, &regs) != 0) {
            failed = failed ? failed : "the breakpoint could not be taken out";
        }
    }
    ptrace(PTRACE_DETACH, pid, NULL, NULL);
    if (failed != NULL) {
        printf("%s\n", failed);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, __WALL);
        return 0;
    }
    return exits_cleanly(pid);
}

/* Why no breakpoint can be placed here, or NULL if one can. */
static const char *why_no_tracing(void) {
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
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return NULL;
}
#endif

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
#ifdef PC_OF
    alarm(5 * LIMIT_S);
    const char *why = why_no_tracing();
    if (why != NULL) {
        printf("skipped: %s\n", why);
        return 77;
    }
    /* The C library's fork, under its own name in the C library. */
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    void *libc_fork = libc ? dlsym(libc, "fork") : NULL;
    if (libc_fork == NULL) {
        printf("no fork in %s\n", LIBC_SO);
        return 1;
    }
    return run((uintptr_t)libc_fork) ? 0 : 1;
#else
    printf("skipped: breakpoints are placed on x86 only\n");
    return 77;
#endif
}
