/* SPDX-License-Identifier: MIT */
/* A static program that links fork and pthread_atfork but, run without
 * arguments, calls neither: what its start-up made of its address space.
 * Built twice, with the archive and with the C library alone; the two must
 * print the same (startup.sh). Prints its mappings as it enters main and the
 * heap it has, read with system calls alone, so that the count itself maps
 * nothing. With "fork", it registers and forks once first, so that the test
 * can see the two builds differ where the library does work. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void say(const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, text, length);
        if (n <= 0) {
            _exit(2);
        }
        text += n;
        length -= (size_t)n;
    }
}

static void nothing(void) {}

int main(int argc, char **argv) {
    alarm(30);
    if (argc > 1 && strcmp(argv[1], "fork") == 0) {
        if (pthread_atfork(nothing, nothing, nothing) != 0) {
            say("pthread_atfork failed\n");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            say("fork failed\n");
            return 1;
        }
    }
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("cannot read /proc/self/maps\n");
        return 1;
    }
    static char maps[1 << 16];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, maps + used, sizeof maps - 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += (size_t)n;
    }
    close(fd);
    maps[used] = '\0';
    unsigned lines = 0;
    for (const char *p = maps; *p != '\0'; ++p) {
        lines += *p == '\n';
    }
    char count[32];
    int at = (int)sizeof count - 1;
    count[at] = '\0';
    do {
        count[--at] = (char)('0' + lines % 10);
        lines /= 10;
    } while (lines != 0 && at > 0);
    say("mappings ");
    say(count + at);
    say(strstr(maps, "[heap]") != NULL ? ", a heap\n" : ", no heap\n");
    return 0;
}
