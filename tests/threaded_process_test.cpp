// SPDX-License-Identifier: MIT
// A new process made while other threads allocate, free and write through
// stdio must be usable: it allocates, writes a line through stdio, registers
// and forks once more, all within a time limit.

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ptfork.h"
#include "support/fresh.h"
#include "support/process.h"

namespace {

// Worker threads keep the allocator and one shared stream busy while the main thread forks round
// after round. Each new process uses both, then registers handlers and forks again, and reports in
// two ways: a line through a pipe and an exit status whose value tells which step failed. A round
// passes only when both are right.
constexpr int workers = 4;
constexpr int forks = 150;

std::atomic<bool> stop{false};
FILE *shared_sink = nullptr;

void *churn(void *arg) {
    unsigned r = static_cast<unsigned>(*static_cast<const int *>(arg)) * 2654435761U;
    while (!stop.load(std::memory_order_relaxed)) {
        r = r * 1103515245U + 12345U;
        // Sizes run from 16 to 4111, as the remainder is 0 to 4095.
        size_t size = 16 + (r >> 8) % 4096;
        auto *block = static_cast<char *>(malloc(size));
        if (block != nullptr) {
            memset(block, static_cast<int>(r & 0xff), size);
            fprintf(shared_sink, "worker %u wrote %zu bytes\n", r % 97, size);
            free(block);
        }
    }
    return nullptr;
}

void nothing() {}

// Runs in each new process; the exit status says what failed.
[[noreturn]] void use_new_process(int write_fd, int round) {
    auto *block = static_cast<char *>(malloc(1 << 16));
    if (block == nullptr) {
        _exit(2);
    }
    memset(block, 1, 1 << 16);
    free(block);
    // This would block for good if the stream's lock were still held by a worker, since no worker
    // exists in this process to unlock it.
    fprintf(shared_sink, "a stream another thread may have held\n");
    FILE *out = fdopen(write_fd, "w");
    if (out == nullptr || fprintf(out, "round %d ok\n", round) < 0) {
        _exit(3);
    }
    if (pthread_atfork(nothing, nothing, nothing) != 0) {
        _exit(4);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves this process's copy of the buffered line unflushed, so the pipe does not
        // get it twice.
        _exit(0);
    }
    if (!exits_with(pid, 0)) {
        _exit(5);
    }
    // fclose pushes the buffered line into the pipe; _exit alone would lose it.
    _exit(fclose(out) == 0 ? 0 : 6);
}

using ThreadedProcess = FreshRegistry;

TEST_F(ThreadedProcess, EveryNewProcessCanAllocateWriteRegisterAndFork) {
    shared_sink = fopen("/dev/null", "w");
    ASSERT_NE(shared_sink, nullptr);
    ASSERT_EQ(pthread_atfork(nothing, nothing, nothing), 0);
    int index[workers];
    pthread_t threads[workers];
    for (int i = 0; i < workers; ++i) {
        index[i] = i + 1;
        ASSERT_EQ(pthread_create(&threads[i], nullptr, churn, &index[i]), 0);
    }
    int failed_rounds = 0;
    // A hung round can cost about 31 seconds (30 reading, 1 waiting), so stopping at three
    // failures keeps them to about 93, inside the fixture's 120-second alarm.
    for (int round = 0; round < forks && failed_rounds < 3; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            use_new_process(fds[1], round);
        }
        close(fds[1]);
        ASSERT_GT(pid, 0);
        std::string line;
        bool read_ok = read_bounded(fds[0], child_time_limit, &line);
        close(fds[0]);
        int status = 0;
        bool ended = wait_bounded(pid, read_ok ? child_time_limit : 1, &status);
        if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            line != "round " + std::to_string(round) + " ok\n") {
            ++failed_rounds;
            ADD_FAILURE() << "round " << round << (ended ? "" : ": the new process hung")
                          << ", status " << status << ", line '" << line << "'";
        }
    }
    stop.store(true);
    // The workers must be joined before the stream they write to is closed.
    for (pthread_t &t : threads) {
        pthread_join(t, nullptr);
    }
    fclose(shared_sink);
    EXPECT_EQ(failed_rounds, 0);
}

}  // namespace
