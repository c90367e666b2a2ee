/* SPDX-License-Identifier: MIT */
/* `keys FORKS`: threads create and delete thread keys without pause while
 * the main thread forks FORKS times; each new process creates and deletes a
 * key of its own, which hangs where the duplication left musl's key lock
 * held by a thread the new process does not have. Prints "started" first.
 * Exit 0: every new process ended well; 1: one hung or failed. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void *churn_keys(void *unused) {
    (void)unused;
    for (;;) {
        pthread_key_t key;
        if (pthread_key_create(&key, NULL) == 0) {
            pthread_key_delete(key);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    printf("started\n");
    fflush(stdout);
    int forks = argc > 1 ? atoi(argv[1]) : 0;
    /* Bounds the whole run, should the parent itself hang. */
    alarm(240);
    for (int i = 0; i < 4 && forks > 0; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, churn_keys, NULL) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
    }
    for (int i = 0; i < forks; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "fork: %d\n", errno);
            return 1;
        }
        if (pid == 0) {
            pthread_key_t key;
            if (pthread_key_create(&key, NULL) != 0) {
                _exit(2);
            }
            pthread_key_delete(key);
            _exit(0);
        }
        int status = 0;
        int waited = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && waited < 1000) {
            struct timespec tick = {0, 10 * 1000 * 1000};
            nanosleep(&tick, NULL);
            ++waited;
        }
        if (r != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
            fprintf(stderr, "new process %d of %d hung (killed after 10 s)\n", i + 1, forks);
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "new process %d of %d failed (status %d)\n", i + 1, forks, status);
            return 1;
        }
    }
    return 0;
}
