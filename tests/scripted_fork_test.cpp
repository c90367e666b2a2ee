// SPDX-License-Identifier: MIT
// The unit against the scripted platform: every call of the primitive and the
// two resets lands in the trace beside the handlers, so whole orders are
// checked exactly, failure paths included.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <vector>

#include "ptfork.h"
#include "support/faults.h"
#include "support/fresh.h"
#include "support/scripted_trace.h"
#include "support/trace.h"

namespace {

using events = std::vector<int>;

constexpr pid_t some_pid = 4242;

enum : int { P1 = 11, P2, P3, P4, A1 = 21, A2, A3, A4, C1 = 31, C2, C3, C4 };

// The tail every new process shows before its child handlers.
const events new_process = {ev_fork, ev_reset_thread, ev_reset_lock_files};

struct Scripted : FreshRegistry {
    void SetUp() override {
        FreshRegistry::SetUp();
        scripted_reset();
        trace_scripted_platform();
        trace_take();
    }
};

// Forks once with the given scripted result; returns what fork returned.
pid_t scripted_fork_with(pid_t pid, int error = 0) {
    scripted_push(pid, error);
    return fork();
}

TEST_F(Scripted, TwoRegistrationsRunInTheStandardOrderOnEveryPath) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(pthread_atfork(mark<P2>, mark<A2>, mark<C2>), 0);

    struct path {
        const char *name;
        pid_t pid;
        int error;
        events expected;
    };
    const path paths[] = {
        {"parent", some_pid, 0, {P2, P1, ev_fork, A1, A2}},
        {"child", 0, 0, concat(concat({P2, P1}, new_process), {C1, C2})},
        {"failed", -1, EAGAIN, {P2, P1, ev_fork, A1, A2}},
    };
    for (const path &p : paths) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(scripted_fork_with(p.pid, p.error), p.pid);
        EXPECT_EQ(trace_take(), p.expected);
    }
}

TEST_F(Scripted, WithNothingRecordedForkReturnsThePrimitivesResult) {
    EXPECT_EQ(scripted_fork_with(some_pid), some_pid);
    EXPECT_EQ(trace_take(), events{ev_fork});
    EXPECT_EQ(scripted_fork_with(0), 0);
    EXPECT_EQ(trace_take(), new_process);
    errno = 0;
    EXPECT_EQ(scripted_fork_with(-1, ENOSYS), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(trace_take(), events{ev_fork});
}

// Registration k has handlers P, A, C present where bits 0, 1, 2 of k are set.
// Each kind is recorded on its own, whatever the others are.
TEST_F(Scripted, NullHandlersLeaveTheirListAloneAndOnlyTheirs) {
    using handler = void (*)();
    const handler prepares[] = {mark<100>, mark<101>, mark<102>, mark<103>,
                                mark<104>, mark<105>, mark<106>, mark<107>};
    const handler parents[] = {mark<200>, mark<201>, mark<202>, mark<203>,
                               mark<204>, mark<205>, mark<206>, mark<207>};
    const handler children[] = {mark<300>, mark<301>, mark<302>, mark<303>,
                                mark<304>, mark<305>, mark<306>, mark<307>};
    events prepare_order, parent_order, child_order;
    for (int k = 0; k < 8; ++k) {
        bool p = (k & 1) != 0, a = (k & 2) != 0, c = (k & 4) != 0;
        ASSERT_EQ(pthread_atfork(p ? prepares[k] : nullptr, a ? parents[k] : nullptr,
                                 c ? children[k] : nullptr),
                  0);
        if (p) {
            prepare_order.insert(prepare_order.begin(), 100 + k);
        }
        if (a) {
            parent_order.push_back(200 + k);
        }
        if (c) {
            child_order.push_back(300 + k);
        }
    }
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), concat(concat(prepare_order, {ev_fork}), parent_order));
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat(concat(prepare_order, new_process), child_order));
}

TEST_F(Scripted, AnAllNullRegistrationSucceedsAndRecordsNothing) {
    EXPECT_EQ(pthread_atfork(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(scripted_fork_with(some_pid), some_pid);
    EXPECT_EQ(trace_take(), events{ev_fork});
}

TEST_F(Scripted, TheSameFunctionGivenTwiceRunsTwice) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P1, P1, ev_fork, A1, A1}));
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat(concat({P1, P1}, new_process), {C1, C1}));
}

TEST_F(Scripted, BothNamesAreOneFunctionOnOneRegistry) {
    // Read back at run time: clang takes two functions declared apart to have
    // different addresses and would fold the comparison to false.
    void *volatile second = reinterpret_cast<void *>(&__pthread_atfork);
    void *volatile first = reinterpret_cast<void *>(&pthread_atfork);
    EXPECT_EQ(second, first);
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(__pthread_atfork(mark<P2>, mark<A2>, mark<C2>), 0);
    ASSERT_EQ(pthread_atfork(mark<P3>, mark<A3>, mark<C3>), 0);
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P3, P2, P1, ev_fork, A1, A2, A3}));
}

// The allocator fails once: ENOMEM, the lock never taken, nothing recorded;
// the next registration records normally. Null handlers make no difference.
TEST_F(Scripted, AllocatorFailureRecordsNothing) {
    struct attempt {
        const char *name;
        void (*prepare)();
        void (*parent)();
        void (*child)();
    };
    const attempt attempts[] = {
        {"all handlers", mark<P2>, mark<A2>, mark<C2>},
        {"all null", nullptr, nullptr, nullptr},
        {"parent only", nullptr, mark<A3>, nullptr},
    };
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    for (const attempt &a : attempts) {
        SCOPED_TRACE(a.name);
        fail_next_mallocs(1);
        EXPECT_EQ(pthread_atfork(a.prepare, a.parent, a.child), ENOMEM);
        scripted_fork_with(some_pid);
        EXPECT_EQ(trace_take(), (events{P1, ev_fork, A1}));
    }
    ASSERT_EQ(__pthread_atfork(mark<P4>, mark<A4>, mark<C4>), 0);
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P4, P1, ev_fork, A1, A4}));
}

// A registration with one handler whose code the platform cannot keep is
// refused whole, whichever of the three it is.
TEST_F(Scripted, AHandlerThatCannotBeKeptRefusesItsWholeRegistration) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    void (*const unkeepable[])() = {mark<P2>, mark<A2>, mark<C2>};
    for (void (*handler)() : unkeepable) {
        scripted_set_unkeepable(reinterpret_cast<const void *>(handler));
        EXPECT_EQ(pthread_atfork(mark<P2>, mark<A2>, mark<C2>), ENOMEM);
        EXPECT_EQ(scripted_fork_with(0), 0);
        EXPECT_EQ(trace_take(), concat(concat({P1}, new_process), {C1}));
    }
    scripted_set_unkeepable(nullptr);
    EXPECT_EQ(pthread_atfork(mark<P2>, mark<A2>, mark<C2>), 0);
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P2, P1, ev_fork, A1, A2}));
}

// errno after fork: on success whatever the handlers left; on a failed
// duplication always the primitive's cause, whatever a parent handler did.
void set_einval() {
    errno = EINVAL;
}
void set_zero() {
    errno = 0;
}

TEST_F(Scripted, AFailedDuplicationReportsItsOwnErrno) {
    ASSERT_EQ(pthread_atfork(set_zero, set_einval, set_einval), 0);
    struct row {
        const char *name;
        pid_t pid;
        int error;
        int expected_errno;
    };
    const row rows[] = {
        {"failure, handler changed errno", -1, EAGAIN, EAGAIN},
        {"failure, other cause", -1, ENOMEM, ENOMEM},
        {"parent success keeps the handler's errno", some_pid, 0, EINVAL},
        {"child success keeps the handler's errno", 0, 0, EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(scripted_fork_with(r.pid, r.error), r.pid);
        EXPECT_EQ(errno, r.expected_errno);
    }
}

// Handlers that record handlers while a fork runs.
void record_third_once() {
    static bool done = false;
    if (!done) {
        done = true;
        trace(P3 + 100);
        EXPECT_EQ(pthread_atfork(mark<P3>, mark<A3>, mark<C3>), 0);
    }
}

TEST_F(Scripted, APrepareHandlerRecordingIntoNonEmptyListsReachesThisCallsWalks) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(pthread_atfork(record_third_once, mark<A2>, mark<C2>), 0);
    // P3 stands in front of the prepare head already read; A3 is appended
    // behind nodes the parent walk still reaches.
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P3 + 100, P1, ev_fork, A1, A2, A3}));
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat(concat({P3, P1}, new_process), {C1, C2, C3}));
}

TEST_F(Scripted, APrepareHandlerRecordingIntoEmptyListsWaitsForTheNextCall) {
    ASSERT_EQ(pthread_atfork(record_third_once, nullptr, nullptr), 0);
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat({P3 + 100}, new_process));
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{P3, ev_fork, A3}));
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat({P3}, concat(new_process, {C3})));
}

void parent_appends_parent() {
    trace(A1);
    static bool done = false;
    if (!done) {
        done = true;
        EXPECT_EQ(pthread_atfork(nullptr, mark<A2>, nullptr), 0);
    }
}

void child_appends_child() {
    trace(C1);
    static bool done = false;
    if (!done) {
        done = true;
        EXPECT_EQ(pthread_atfork(nullptr, nullptr, mark<C2>), 0);
    }
}

TEST_F(Scripted, AHandlerAppendingToItsOwnListIsReachedInTheSameWalk) {
    ASSERT_EQ(pthread_atfork(nullptr, parent_appends_parent, child_appends_child), 0);
    scripted_fork_with(some_pid);
    EXPECT_EQ(trace_take(), (events{ev_fork, A1, A2}));
    scripted_fork_with(0);
    EXPECT_EQ(trace_take(), concat(new_process, {C1, C2}));
}

// A prepare handler that forks (once) and a parent handler that registers:
// neither waits on the registry lock of the fork that runs it.
int nested_result = -2;
void prepare_forks_once() {
    static bool done = false;
    trace(P1);
    if (!done) {
        done = true;
        scripted_push(7, 0);
        nested_result = fork();
    }
}

void parent_registers() {
    trace(A1);
    EXPECT_EQ(pthread_atfork(nullptr, nullptr, nullptr), 0);
}

TEST_F(Scripted, HandlersMayCallForkAndPthreadAtforkWithoutDeadlock) {
    ASSERT_EQ(pthread_atfork(prepare_forks_once, parent_registers, nullptr), 0);
    // The nested call takes the queued 7; the outer one the default pid.
    EXPECT_EQ(fork(), some_pid);
    EXPECT_EQ(nested_result, 7);
    // Outer P1, nested P1, nested primitive, nested A1, outer primitive, outer A1.
    EXPECT_EQ(trace_take(), (events{P1, P1, ev_fork, A1, ev_fork, A1}));
}

// The lock caught held by another thread at the duplication is freed after the
// two resets and before the child handlers, once that thread's registration
// has been finished: its child handler runs in this new process.
sem_t go, held, never;

void *registering_thread(void * /*unused*/) {
    while (sem_wait(&go) != 0) {
    }
    pthread_atfork(nullptr, nullptr, mark<C2>);  // stays inside, holding the lock
    return nullptr;
}

void prepare_hands_lock_over() {
    sem_post(&go);
    while (sem_wait(&held) != 0) {
    }
    trace(P1);
}

TEST_F(Scripted, ALockCaughtHeldIsFreedWithItsRegistrationFinishedBeforeTheChildHandlers) {
#if defined(__SANITIZE_THREAD__)
    // Here the "new process" is this one, with the holder still alive, which
    // ThreadSanitizer rightly reports as a double lock; the real-duplication
    // test of the same recovery runs under it.
    GTEST_SKIP() << "simulates a new process inside a running one";
#endif
    ASSERT_EQ(sem_init(&go, 0, 0), 0);
    ASSERT_EQ(sem_init(&held, 0, 0), 0);
    ASSERT_EQ(sem_init(&never, 0, 0), 0);
    ASSERT_EQ(pthread_atfork(prepare_hands_lock_over, nullptr, mark<C1>), 0);
    pthread_t other{};
    ASSERT_EQ(pthread_create(&other, nullptr, registering_thread, nullptr), 0);
    ASSERT_EQ(pthread_detach(other), 0);
    hold_registry_lock(other, &held, &never);
    EXPECT_EQ(scripted_fork_with(0), 0);
    EXPECT_EQ(trace_take(), (events{P1, ev_fork, ev_reset_thread, ev_reset_lock_files, C1, C2}));
    // This process now behaves as the new one: its registry works again.
    EXPECT_EQ(pthread_atfork(nullptr, mark<A2>, nullptr), 0);
    // The other thread stays parked, holding the old lock, until the test's
    // process exits.
}

}  // namespace
