// SPDX-License-Identifier: MIT
// Sizes and shapes at the edges: many handlers recorded in one fork, forks
// nested in handlers, a very long registry, and a handler that throws.

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "ptfork.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"

namespace {

using events = std::vector<int>;

enum : int { P1 = 11, A1 = 21, C1 = 31, child_ok = 1000 };

long prepared = 0, parented = 0, childed = 0;
void count_prepare() {
    ++prepared;
}
void count_parent() {
    ++parented;
}
void count_child() {
    ++childed;
}

void send_counts() {
    trace(static_cast<int>(prepared));
    trace(static_cast<int>(childed));
}

constexpr int recorded_in_one_fork = 5000;

void record_many_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    for (int i = 0; i < recorded_in_one_fork; ++i) {
        if (pthread_atfork(count_prepare, count_parent, count_child) != 0) {
            trace(-1);
        }
    }
}

using Boundaries = FreshRegistry;

TEST_F(Boundaries, ThousandsOfHandlersRecordedInOneForkRunOnceEach) {
    ASSERT_EQ(pthread_atfork(record_many_once, mark<A1>, mark<C1>), 0);
    fork_outcome first = fork_and_collect(send_counts);
    ASSERT_TRUE(first.child_finished);
    // The new prepare handlers stand in front of the head this fork read; the
    // parent and child ones are appended behind A1 and C1 and run now.
    EXPECT_EQ(first.parent, events{A1});
    EXPECT_EQ(parented, recorded_in_one_fork);
    EXPECT_EQ(first.child, (events{C1, 0, recorded_in_one_fork}));
    EXPECT_EQ(prepared, 0);

    fork_outcome second = fork_and_collect(send_counts);
    ASSERT_TRUE(second.child_finished);
    EXPECT_EQ(prepared, recorded_in_one_fork);
    EXPECT_EQ(parented, 2 * recorded_in_one_fork);
    EXPECT_EQ(second.parent, events{A1});
    EXPECT_EQ(second.child, (events{C1, recorded_in_one_fork, recorded_in_one_fork}));
}

// Each parent handler forks once more until the depth limit; each level's
// child checks that its child handler ran last and reports through its exit.
constexpr int depth_limit = 4;
int depth = 0;

void parent_forks_deeper() {
    trace(A1);
    if (depth >= depth_limit) {
        return;
    }
    ++depth;
    pid_t pid = fork();
    if (pid == 0) {
        events seen = trace_peek();
        _exit(!seen.empty() && seen.back() == C1 ? 0 : 1);
    }
    if (exits_with(pid, 0)) {
        trace(child_ok);
    }
}

TEST_F(Boundaries, ForkCalledFromHandlersToASmallDepth) {
    ASSERT_EQ(pthread_atfork(mark<P1>, parent_forks_deeper, mark<C1>), 0);
    fork_outcome out = fork_and_collect();
    ASSERT_TRUE(out.child_finished);
    events expected;
    for (int level = 0; level <= depth_limit; ++level) {
        expected.push_back(P1);
        expected.push_back(A1);
    }
    expected.insert(expected.end(), depth_limit, child_ok);
    EXPECT_EQ(out.parent, expected);
    EXPECT_EQ(out.child, (events{P1, C1}));
}

constexpr int long_registry = 100000;

TEST_F(Boundaries, AVeryLongRegistryRunsEveryHandlerOnce) {
    for (int i = 0; i < long_registry; ++i) {
        ASSERT_EQ(i % 2 == 0 ? pthread_atfork(count_prepare, count_parent, count_child)
                             : __pthread_atfork(count_prepare, count_parent, count_child),
                  0);
    }
    fork_outcome out = fork_and_collect(send_counts);
    ASSERT_TRUE(out.child_finished);
    EXPECT_EQ(prepared, long_registry);
    EXPECT_EQ(parented, long_registry);
    EXPECT_EQ(out.child, (events{long_registry, long_registry}));
}

// fork is declared non-throwing, and the library is built without unwind
// tables, so an exception leaving a handler cannot pass through fork: the
// process terminates, as for any exception escaping a noexcept function. It
// never resumes above fork with handlers skipped, even where a caller further
// up would catch it.
void throw_from_handler() {
    throw std::runtime_error("handler failed");
}

void fork_through_ordinary_function() {
    if (fork() == 0) {
        _exit(0);
    }
}

void fork_inside_catch_all() {
    try {
        fork_through_ordinary_function();
    } catch (...) {
        _exit(3);  // would mean the exception crossed fork
    }
    _exit(4);
}

TEST_F(Boundaries, AThrowingPrepareOrParentHandlerTerminatesTheProcess) {
    // Forked, not run again from the start: the test has one thread, and
    // under an emulator only the emulator can start a program of the target.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct shape {
        const char *name;
        void (*prepare)();
        void (*parent)();
    };
    const shape shapes[] = {
        {"prepare", throw_from_handler, nullptr},
        {"parent", nullptr, throw_from_handler},
    };
    // Each death test runs in a process of its own, so each has only its own
    // registration.
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        EXPECT_EXIT(
            {
                pthread_atfork(s.prepare, s.parent, nullptr);
                fork_inside_catch_all();
            },
            ::testing::KilledBySignal(SIGABRT), "terminate called after throwing");
    }
}

TEST_F(Boundaries, AThrowingChildHandlerTerminatesTheNewProcess) {
    ASSERT_EQ(pthread_atfork(nullptr, nullptr, throw_from_handler), 0);
    pid_t pid = fork();
    if (pid == 0) {
        try {
            fork_through_ordinary_function();
        } catch (...) {
            _exit(3);
        }
        _exit(4);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_bounded(pid, child_time_limit, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
}

}  // namespace
