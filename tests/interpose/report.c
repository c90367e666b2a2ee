/* SPDX-License-Identifier: MIT */
/* The shared record behind report.h. */
#define _GNU_SOURCE
#include "report.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define REPORT_SIZE 512
static char report[REPORT_SIZE];
static size_t report_used;

void note(const char *name) {
    size_t n = strlen(name);
    if (report_used + n + 1 < REPORT_SIZE) {
        memcpy(report + report_used, name, n);
        report[report_used + n] = ' ';
        report_used += n + 1;
    }
}

/* Prints "<label>: <names>" without the last space, and forgets them. */
static void print_report(const char *label, const char *text, size_t n) {
    while (n > 0 && text[n - 1] == ' ') {
        --n;
    }
    printf("%s: %.*s\n", label, (int)n, text);
    report_used = 0;
}

int fork_and_report(void) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ssize_t sent = write(fds[1], report, report_used);
        _exit(sent == (ssize_t)report_used ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char child[REPORT_SIZE];
    size_t got = 0;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (got < sizeof child && poll(&p, 1, 30000) == 1) {
        ssize_t n = read(fds[0], child + got, sizeof child - got);
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    for (int tries = 0; waitpid(pid, &status, WNOHANG) == 0; ++tries) {
        if (tries == 30000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(1000);
    }
    print_report("parent", report, report_used);
    print_report("child", child, got);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

const char *owner_of(const void *code) {
    void *address = NULL;
    memcpy(&address, code, sizeof address);
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) {
        return "?";
    }
    const char *slash = strrchr(info.dli_fname, '/');
    return slash != NULL ? slash + 1 : info.dli_fname;
}
