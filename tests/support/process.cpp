// SPDX-License-Identifier: MIT
#include "process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "trace.h"

namespace {

// Puts a time limit on waiting for children and on reading what they send. Deadlines come from the
// monotonic clock, so setting the wall clock moves none of them. fork_and_collect joins the two:
// the child writes its trace into a pipe as raw ints, and the parent reads to end of file, reaps
// the child and rebuilds the ints. The sleep checks sample a thread's state from /proc instead of
// waiting on it.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

bool wait_bounded(pid_t pid, int seconds, int *status) {
    long deadline = now_ms() + seconds * 1000L;
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) {
            return true;
        }
        // waitpid returns 0 while the child still runs; that and an interrupted call go on to the
        // deadline check, while an error such as ECHILD ends the wait.
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        usleep(1000);
    }
}

bool exits_with(pid_t pid, int code) {
    int status = 0;
    return pid > 0 && wait_bounded(pid, child_time_limit, &status) && WIFEXITED(status) &&
           WEXITSTATUS(status) == code;
}

bool read_bounded(int fd, int seconds, std::string *out) {
    long deadline = now_ms() + seconds * 1000L;
    char buf[4096];
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

bool send_trace(int fd, const std::vector<int> &events) {
    const char *data = reinterpret_cast<const char *>(events.data());
    size_t left = events.size() * sizeof(int);
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

fork_outcome fork_and_collect(void (*in_child)()) {
    fork_outcome outcome{-1, {}, {}, false};
    int fds[2];
    if (pipe(fds) != 0) {
        return outcome;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (in_child != nullptr) {
            in_child();
        }
        // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
        _exit(send_trace(fds[1], trace_peek()) ? 0 : 1);
    }
    outcome.pid = pid;
    outcome.parent = trace_take();
    // The read below sees end of file only once every write end is closed, this one included.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return outcome;
    }
    std::string bytes;
    bool read_ok = read_bounded(fds[0], child_time_limit, &bytes);
    close(fds[0]);
    int status = 0;
    // After a failed read the time limit may already be spent, so the child gets one more second
    // before it is killed.
    bool ended = wait_bounded(pid, read_ok ? child_time_limit : 1, &status);
    outcome.child_finished = read_ok && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Whole ints only: with 4-byte ints, 10 bytes give 2 elements and the last 2 bytes are
    // dropped.
    outcome.child.resize(bytes.size() / sizeof(int));
    bytes.copy(reinterpret_cast<char *>(outcome.child.data()), outcome.child.size() * sizeof(int));
    return outcome;
}

bool sleeps_a_while(const std::atomic<pid_t> &tid) {
    int asleep_for = 0;
    for (int i = 0; i < 5000 && asleep_for < 100; ++i) {
        // The samples must be consecutive: 99 asleep and then one awake start again from 0.
        asleep_for = tid.load() != 0 && sleeping(tid.load()) ? asleep_for + 1 : 0;
        usleep(1000);
    }
    return asleep_for >= 100;
}

bool sleeping(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    char line[512] = {};
    // In this line the state letter follows the closing parenthesis of the command name.
    bool asleep = fgets(line, sizeof line, f) != nullptr && strstr(line, ") S ") != nullptr;
    fclose(f);
    return asleep;
}
