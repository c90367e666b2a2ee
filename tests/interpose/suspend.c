/* SPDX-License-Identifier: MIT */
/* Stop-the-world suspension, as garbage collectors and language runtimes do
 * it, in a program built without this library: the main thread (the
 * collector) sends each other thread a signal; each answers from its handler
 * and waits there until the collector resumes it. Meanwhile one thread
 * allocates and frees blocks too big for the allocator's per-thread cache,
 * so that it is often suspended holding an arena lock, and one thread
 * duplicates the process in a loop, which takes every arena lock. A fork
 * that keeps its thread from answering while it waits for such a lock never
 * ends.
 * Usage: suspend fork|forkpty handlers|none FORKS
 * Prints one line and exits 0 when every round of suspension was answered;
 * when one was not within a time limit, says where each thread stood and
 * exits 3. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { ANSWER_LIMIT_S = 15, SUSPEND_SIG = SIGUSR1, RESUME_SIG = SIGUSR2 };

static sem_t answers;
static volatile int resumed; /* the number of the last round resumed */
static sigset_t waiting_mask;
static volatile int stop;     /* the forks are done */
static volatile int finished; /* so is the collector: the threads may end */

static void on_suspend(int sig) {
    (void)sig;
    int saved = errno;
    int round = __atomic_load_n(&resumed, __ATOMIC_ACQUIRE);
    sem_post(&answers);
    /* The resume signal is held back while this handler runs (its sa_mask),
     * so one sent before the sigsuspend waits for it. */
    while (__atomic_load_n(&resumed, __ATOMIC_ACQUIRE) == round) {
        sigsuspend(&waiting_mask);
    }
    errno = saved;
}

static void on_resume(int sig) {
    (void)sig;
}

static volatile int prepares, parents;
static void prepare(void) {
    prepares = prepares + 1;
}
static void parent(void) {
    parents = parents + 1;
}
static void child(void) {}

/* --- The threads ------------------------------------------------------------ */

enum { ALLOCATOR, FORKER, THREADS };
static const char *const thread_names[THREADS] = {"allocating", "forking"};
static pthread_t threads[THREADS];
static volatile pid_t tids[THREADS];
static volatile int forks_made, forks_failed;
static int forks_wanted, by_forkpty;

static void *allocator(void *arg) {
    (void)arg;
    tids[ALLOCATOR] = (pid_t)syscall(SYS_gettid);
    unsigned seed = 1;
    void *blocks[16];
    while (!finished) {
        for (int i = 0; i < 16; i++) {
            seed = seed * 1103515245u + 12345u;
            blocks[i] = malloc(2048 + (seed >> 16) % 30000);
            if (blocks[i] != NULL) {
                memset(blocks[i], 1, 64);
            }
        }
        for (int i = 0; i < 16; i++) {
            free(blocks[i]);
        }
    }
    return NULL;
}

static int reaped_cleanly(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void *forker(void *arg) {
    (void)arg;
    tids[FORKER] = (pid_t)syscall(SYS_gettid);
    for (int i = 0; i < forks_wanted; i++) {
        int master = -1;
        pid_t pid = by_forkpty ? forkpty(&master, NULL, NULL, NULL) : fork();
        if (pid == 0) {
            _exit(0);
        }
        if (pid < 0 || !reaped_cleanly(pid)) {
            forks_failed = forks_failed + 1;
        }
        if (master >= 0) {
            close(master);
        }
        forks_made = forks_made + 1;
    }
    /* Answers the collector until it stops: a thread that has ended could
     * not answer its last round. */
    stop = 1;
    while (!finished) {
        usleep(1000);
    }
    return NULL;
}

/* --- Where a thread stood ------------------------------------------------------ */

/* Written without the allocator and without streams, whose locks the forking
 * thread may hold: the point is to see it. */
static void say(const char *text) {
    (void)!write(1, text, strlen(text));
}

static void print_status_of(int t) {
    char text[4096];
    snprintf(text, sizeof text, "/proc/self/task/%d/status", (int)tids[t]);
    int fd = open(text, O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, text, sizeof text - 1);
    if (fd >= 0) {
        close(fd);
    }
    text[n > 0 ? n : 0] = '\0';
    char line[256];
    snprintf(line, sizeof line, "  the %s thread (%d):", thread_names[t], (int)tids[t]);
    say(line);
    for (char *l = strtok(text, "\n"); l != NULL; l = strtok(NULL, "\n")) {
        if (strncmp(l, "SigBlk:", 7) == 0 || strncmp(l, "SigPnd:", 7) == 0 ||
            strncmp(l, "State:", 6) == 0) {
            say(" ");
            say(l);
            say(";");
        }
    }
    say("\n");
}

/* --- The collector ---------------------------------------------------------- */

static int answered_in_time(void) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ANSWER_LIMIT_S;
    while (sem_timedwait(&answers, &until) != 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 4 || (strcmp(argv[1], "fork") != 0 && strcmp(argv[1], "forkpty") != 0) ||
        (strcmp(argv[2], "handlers") != 0 && strcmp(argv[2], "none") != 0)) {
        fprintf(stderr, "usage: %s fork|forkpty handlers|none FORKS\n", argv[0]);
        return 2;
    }
    alarm(ANSWER_LIMIT_S + 30); /* past the collector's own limit: a last resort */
    by_forkpty = strcmp(argv[1], "forkpty") == 0;
    forks_wanted = atoi(argv[3]);
    if (strcmp(argv[2], "handlers") == 0 && pthread_atfork(prepare, parent, child) != 0) {
        return 1;
    }
    sem_init(&answers, 0, 0);
    sigfillset(&waiting_mask);
    sigdelset(&waiting_mask, RESUME_SIG);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_suspend;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, RESUME_SIG);
    sigaction(SUSPEND_SIG, &action, NULL);
    action.sa_handler = on_resume;
    sigemptyset(&action.sa_mask);
    sigaction(RESUME_SIG, &action, NULL);

    if (pthread_create(&threads[ALLOCATOR], NULL, allocator, NULL) != 0 ||
        pthread_create(&threads[FORKER], NULL, forker, NULL) != 0) {
        return 1;
    }
    while (tids[ALLOCATOR] == 0 || tids[FORKER] == 0) {
        sched_yield();
    }
    int rounds = 0;
    struct timespec between_rounds = {0, 100000};
    while (!stop) {
        for (int t = 0; t < THREADS; t++) {
            pthread_kill(threads[t], SUSPEND_SIG);
        }
        for (int t = 0; t < THREADS; t++) {
            if (!answered_in_time()) {
                char line[160];
                snprintf(line, sizeof line,
                         "stuck: round %d of suspension unanswered after %d s, %d forks made\n",
                         rounds + 1, ANSWER_LIMIT_S, (int)forks_made);
                say(line);
                for (int s = 0; s < THREADS; s++) {
                    print_status_of(s);
                }
                _exit(3);
            }
        }
        rounds++;
        __atomic_store_n(&resumed, rounds, __ATOMIC_RELEASE);
        for (int t = 0; t < THREADS; t++) {
            pthread_kill(threads[t], RESUME_SIG);
        }
        nanosleep(&between_rounds, NULL);
    }
    finished = 1;
    for (int t = 0; t < THREADS; t++) {
        pthread_join(threads[t], NULL);
    }
    int handlers_ok =
        strcmp(argv[2], "none") == 0 || (prepares == forks_made && parents == forks_made);
    printf("forks: %d, failed: %d; suspended and resumed: %s; handlers: %s\n", (int)forks_made,
           (int)forks_failed, rounds > 0 ? "every round" : "never",
           handlers_ok ? "each once" : "not");
    return 0;
}
