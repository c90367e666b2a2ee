/* SPDX-License-Identifier: MIT */
/* A program with known handlers, for the probe tests: `probed CASE`, built
 * static, linked and preloaded. It prints what the probes must report (the
 * new process's ID, the thread holding the lock, ...) as "fact NAME VALUE"
 * lines, and checks in each process that its handlers ran.
 *   fork    three handlers, one per phase, and one fork;
 *   lock    three handlers, then another thread parks inside its
 *           registration, holding the registry lock: a fork then (its new
 *           process recovers the lock, finishing that registration, and
 *           registers), and a registration that waits until the thread is
 *           let go;
 *   forget  a plugin registers from its destructor while dlclose unloads it.
 * Exit 0: passed; anything else, or a hang (an alarm bounds every process),
 * is a failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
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

static void fail(const char *what) {
    fprintf(stderr, "FAIL (pid %d): %s\n", (int)getpid(), what);
    _exit(1);
}

static int ran_prepare, ran_parent, ran_child;
void on_prepare(void) {
    ++ran_prepare;
}
void on_parent(void) {
    ++ran_parent;
}
void on_child(void) {
    ++ran_child;
}
void parked_prepare(void) {}
void parked_parent(void) {}
void parked_child(void) {}

static void fact(const char *name, unsigned long value) {
    printf("fact %s %lu\n", name, value);
    fflush(stdout);
}

#define OWN_ALLOCATOR_BYTES (8 << 20)
#include "../c/own_allocator.h"

static int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int case_fork(void) {
    if (pthread_atfork(on_prepare, on_parent, on_child) != 0) {
        fail("pthread_atfork");
    }
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        _exit(ran_prepare == 1 && ran_parent == 0 && ran_child == 1 ? 0 : 3);
    }
    fact("forked", (unsigned long)pid);
    if (wait_child(pid) != 0) {
        fail("the new process did not run the child handler alone");
    }
    return ran_prepare == 1 && ran_parent == 1 && ran_child == 0 ? 0 : 1;
}

/* The trap: a page that faults once armed. The parked thread's first store
 * into its block stops it in the fault handler, with the lock held, until
 * it is let go; any other fault there opens the page. */
static char *trap;
static long page;
static pthread_t parker;
static sem_t held, release;

static void on_fault(int sig, siginfo_t *info, void *context) {
    (void)context;
    char *at = info->si_addr;
    if (at < trap || at >= trap + page) {
        signal(sig, SIG_DFL);
        return;
    }
    static int parked;
    if (pthread_equal(pthread_self(), parker) && !__atomic_exchange_n(&parked, 1, 0)) {
        sem_post(&held);
        while (sem_wait(&release) != 0) {
        }
    }
    mprotect(trap, (size_t)page, PROT_READ | PROT_WRITE);
}

static void *registrant(void *unused) {
    (void)unused;
    parker = pthread_self();
    __atomic_store_n(&served, trap, __ATOMIC_SEQ_CST);
    if (pthread_atfork(parked_prepare, parked_parent, parked_child) != 0) {
        fail("the parked registration");
    }
    return NULL;
}

/* Whether the thread sleeps in the kernel (the lock's futex, here). */
static int sleeping(pid_t tid) {
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return 0;
    }
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    const char *close = strrchr(line, ')');
    return close != NULL && close[1] == ' ' && close[2] == 'S';
}

static pid_t waiter;
static void *releaser(void *unused) {
    (void)unused;
    while (!sleeping(waiter)) {
        struct timespec tick = {0, 1000000L};
        nanosleep(&tick, NULL);
    }
    sem_post(&release);
    return NULL;
}

static int case_lock(void) {
    /* First, so that the parked registration's is not the first: that one
     * sets the port up, which allocates too. */
    if (pthread_atfork(on_prepare, on_parent, on_child) != 0) {
        fail("pthread_atfork");
    }
    page = sysconf(_SC_PAGESIZE);
    trap = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (trap == MAP_FAILED) {
        fail("mmap");
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, NULL);
    sigaction(SIGBUS, &action, NULL);
    sem_init(&held, 0, 0);
    sem_init(&release, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, NULL, registrant, NULL) != 0) {
        fail("pthread_create");
    }
    while (sem_wait(&held) != 0) {
    }
    fact("holder", (unsigned long)thread);
    fact("block", (unsigned long)trap);

    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        /* The recovery finished the parked registration here. */
        _exit(pthread_atfork(on_prepare, on_parent, on_child) == 0 ? 0 : 3);
    }
    fact("forked", (unsigned long)pid);
    if (wait_child(pid) != 0) {
        fail("the new process did not recover the lock");
    }

    waiter = (pid_t)syscall(SYS_gettid);
    pthread_t let_go;
    if (pthread_create(&let_go, NULL, releaser, NULL) != 0) {
        fail("pthread_create");
    }
    if (pthread_atfork(on_prepare, on_parent, on_child) != 0) {
        fail("the waiting registration");
    }
    pthread_join(let_go, NULL);
    pthread_join(thread, NULL);
    return 0;
}

static int case_forget(void) {
#ifdef PROBED_STATIC
    fail("a static program loads no plugin");
    return 1;
#else
    const char *path = getenv("PROBED_PLUGIN");
    void *plugin = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (plugin == NULL) {
        fail("no plugin (PROBED_PLUGIN)");
    }
    void (*const *handlers)(void) = (void (*const *)(void))dlsym(plugin, "plugin_handlers");
    if (handlers == NULL) {
        fail("the plugin has no plugin_handlers");
    }
    fact("plugin_prepare", (unsigned long)handlers[0]);
    fact("plugin_parent", (unsigned long)handlers[1]);
    fact("plugin_child", (unsigned long)handlers[2]);
    dlclose(plugin);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    return pid > 0 && wait_child(pid) == 0 ? 0 : 1;
#endif
}

int main(int argc, char **argv) {
    alarm(60);
    /* A signal that arrives while gdb steps a thread over a probe's
     * breakpoint brings the thread back to it, and gdb reports the probe
     * twice: the new processes' ends are waited for, never signalled. */
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGCHLD);
    sigprocmask(SIG_BLOCK, &quiet, NULL);
    if (argc != 2) {
        fprintf(stderr, "usage: %s fork|lock|forget\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "fork") == 0) {
        return case_fork();
    }
    if (strcmp(argv[1], "lock") == 0) {
        return case_lock();
    }
    if (strcmp(argv[1], "forget") == 0) {
        return case_forget();
    }
    fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
