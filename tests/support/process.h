// SPDX-License-Identifier: MIT
// Helpers for tests that really duplicate the process. Every wait is bounded:
// a child that does not finish in time is killed and reported as hung.
#ifndef PTFORK_TESTS_PROCESS_H
#define PTFORK_TESTS_PROCESS_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

constexpr int child_time_limit = 30;  // seconds

// Waits for `pid`. Returns true with its wait status, or kills and reaps it and
// returns false when it has not ended within `seconds`.
bool wait_bounded(pid_t pid, int seconds, int *status);

// True when `pid` is a child that exits with `code` within the time limit
// (waited for with wait_bounded). False for a negative pid.
bool exits_with(pid_t pid, int code);

// Reads `fd` to its end. Returns false if the end has not come within `seconds`.
bool read_bounded(int fd, int seconds, std::string *out);

// What one fork() showed in each process.
struct fork_outcome {
    pid_t pid;                // what fork returned in the parent
    std::vector<int> parent;  // the parent's trace, taken after fork returned
    std::vector<int> child;   // the child's trace, sent through a pipe
    bool child_finished;      // the child reported and exited 0 in time
};

// Calls fork(). The child runs `in_child` (if given), sends its whole trace
// through a pipe and exits; the parent collects it within the time limit.
fork_outcome fork_and_collect(void (*in_child)() = nullptr);

// The thread `tid` of this process is blocked in the kernel: its state in
// /proc reads S.
bool sleeping(pid_t tid);

// Whether the thread whose ID `tid` holds (0 until that thread stores it)
// stays blocked in the kernel for a tenth of a second in a row, looked at
// every millisecond for five seconds at the most.
bool sleeps_a_while(const std::atomic<pid_t> &tid);

// Writes a trace to `fd` as raw ints.
bool send_trace(int fd, const std::vector<int> &events);

#endif
