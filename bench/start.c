/* SPDX-License-Identifier: MIT */
/* A program that could fork and register but, run without arguments, does
 * neither: what merely linking the library costs at start-up.
 *
 * Usage: bench_start [-m | -f]
 * -m prints the number of its mappings at main (read from /proc/self/maps
 * onto the stack, by nothing that maps memory of its own); -f registers a
 * triple and forks once, which keeps fork and pthread_atfork in the link. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void nothing(void) {}

static int count_mappings(void) {
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0) {
        return 1;
    }
    char maps[4096];
    long lines = 0;
    ssize_t got;
    while ((got = read(fd, maps, sizeof maps)) > 0) {
        for (ssize_t i = 0; i < got; i++) {
            lines += maps[i] == '\n';
        }
    }
    close(fd);
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", lines);
    return got < 0 || write(1, text, (size_t)length) != length;
}

static int fork_once(void) {
    if (pthread_atfork(nothing, nothing, nothing) != 0) {
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    return pid < 0 || waitpid(pid, &status, 0) != pid || status != 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-m") == 0) {
        return count_mappings();
    }
    if (argc > 1 && strcmp(argv[1], "-f") == 0) {
        return fork_once();
    }
    return 0;
}
