// SPDX-License-Identifier: MIT
// The new process's recovery of a registration that another thread was
// making, with a signal handler that forks or registers at an exact
// instruction of it, and a waiter whose signal handler forks.
//
// Another thread parks inside pthread_atfork, holding the registry lock: its
// block is served on a trapped page (support/faults.h), which its first store
// to it faults on. In the new process the recovery stores to the same block
// and faults too; the fault raises a signal that is held back until the fault
// handler returns, so the signal's handler runs right at that store, unless
// the new process still holds signals back itself.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/platform.h"
#include "ptfork.h"
#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"

namespace {

using events = std::vector<int>;

enum : int { P1 = 11, Px, Ph, P3, A1 = 21, Ax, Ah, A3, Ag, C1 = 31, Cx, Ch, C3 };

// How the new process comes about: through fork, or through the phases as a
// port runs them around a duplication that its C library makes on its own.
// Both hold signals back until the new process has recovered.
enum path { through_fork, through_the_phases };
enum echo { echo_forks, echo_registers };
enum stop_point { before_parent_insertion, before_prepare_insertion };

struct recovery_case {
    const char *name;
    path how;
    echo what;
    stop_point stop;
};

void PrintTo(const recovery_case &c, std::ostream *os) {
    *os << c.name;
}

sem_t go, held, release;
void *registrant_block = nullptr;

void *registrant(void *) {
    while (sem_wait(&go) != 0) {
    }
    serve_next_malloc(registrant_block);
    if (pthread_atfork(mark<Px>, mark<Ax>, mark<Cx>) != 0) {
        trace(-1);
    }
    return nullptr;
}

volatile sig_atomic_t echoes = 0;
volatile pid_t echo_child = 0;  // the handler's new process, seen from its parent
alignas(16) char echo_block[64];

void on_echo_forks(int /*sig*/) {
    int saved = errno;
    echoes = echoes + 1;
    pid_t pid = fork();
    if (pid > 0) {
        echo_child = pid;
    } else if (pid == 0) {
        alarm(child_time_limit);  // alarms are not inherited: a lost one ends here
    }
    errno = saved;
}

void on_echo_registers(int /*sig*/) {
    echoes = echoes + 1;
    serve_next_malloc(echo_block);
    if (pthread_atfork(mark<Ph>, mark<Ah>, mark<Ch>) != 0) {
        echoes = echoes + 100;
    }
}

// `got` is `prepares` in any order but with `last_prepare` last, then the
// others in any order but with `first_after` first: each handler once, and
// each registration's place kept where nothing raced it.
bool runs_each_once(const events &got, events prepares, int last_prepare, events after,
                    int first_after) {
    if (got.size() != prepares.size() + after.size()) {
        return false;
    }
    auto split = got.begin() + static_cast<long>(prepares.size());
    events head(got.begin(), split);
    events tail(split, got.end());
    if (head.back() != last_prepare || tail.front() != first_after) {
        return false;
    }
    std::sort(head.begin(), head.end());
    std::sort(tail.begin(), tail.end());
    std::sort(prepares.begin(), prepares.end());
    std::sort(after.begin(), after.end());
    return head == prepares && tail == after;
}

// In any process that came out of the duplication under test: one more fork
// runs every recorded handler once, on both sides.
bool registry_is_whole(bool echo_registered) {
    events prepares{P1, Px};
    events parents{A1, Ax};
    events children{C1, Cx};
    if (echo_registered) {
        prepares.push_back(Ph);
        parents.push_back(Ah);
        children.push_back(Ch);
    }
    trace_take();
    fork_outcome again = fork_and_collect();
    return again.child_finished && runs_each_once(again.parent, prepares, P1, parents, A1) &&
           runs_each_once(again.child, prepares, P1, children, C1);
}

pid_t duplicate(path how) {
    if (how == through_fork) {
        return fork();
    }
    // As a port runs them around its C library's own duplication: signals
    // held back from the end of the prepare phase until the new process has
    // recovered.
    atfork_heads heads;
    __pthread_fork_prepare(&heads);
    sigset_t holding;
    sigset_t saved;
    sigfillset(&holding);
    sigdelset(&holding, SIGSEGV);
    pthread_sigmask(SIG_BLOCK, &holding, &saved);
    pid_t pid = __fork();
    if (pid == 0) {
        __pthread_fork_recover();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        __pthread_fork_child(nullptr);
    } else {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        __pthread_fork_parent(nullptr);
    }
    return pid;
}

struct Recovery : FreshRegistry, ::testing::WithParamInterface<recovery_case> {};

TEST_P(Recovery, ASignalHandlerAtAnyStoreOfTheRecoveryFindsEveryRegistrationWhole) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers signals late, inside its own runtime";
#endif
    const recovery_case &c = GetParam();
    ASSERT_EQ(sem_init(&go, 0, 0), 0);
    ASSERT_EQ(sem_init(&held, 0, 0), 0);
    ASSERT_EQ(sem_init(&release, 0, 0), 0);
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    struct sigaction action = {};
    action.sa_handler = c.what == echo_forks ? on_echo_forks : on_echo_registers;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    pthread_t other{};
    ASSERT_EQ(pthread_create(&other, nullptr, registrant, nullptr), 0);
    char *trap = trap_pages(other, &held, &release);
    // The whole block on the trapped page, so that the first insertion
    // faults; or only its prepare node, the last word pair of that page, so
    // that the other two are linked first.
    registrant_block = c.stop == before_parent_insertion
                           ? trap
                           : trap + trap_page_size() - 2 * static_cast<long>(sizeof(void *));
    arm_trap();
    raise_on_trap(SIGUSR1);
    sem_post(&go);
    while (sem_wait(&held) != 0) {
    }

    pid_t pid = duplicate(c.how);
    if (pid == 0) {
        // The new process, or the handler's own new process, which goes on
        // from the same store.
        alarm(child_time_limit);
        bool ok = echoes == 1 && registry_is_whole(c.what == echo_registers);
        if (c.what == echo_forks && echo_child > 0 && getpid() != echo_child) {
            ok = exits_with(echo_child, 0) && ok;
        }
        _exit(ok ? 0 : 1);
    }
    sem_post(&release);
    ASSERT_EQ(pthread_join(other, nullptr), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(exits_with(pid, 0))
        << "a new process hung, lost a handler or ran one twice after a signal in its recovery";
}

const recovery_case recovery_cases[] = {
    {"ForkAtTheParentNodeThroughFork", through_fork, echo_forks, before_parent_insertion},
    {"ForkAtThePrepareNodeThroughFork", through_fork, echo_forks, before_prepare_insertion},
    {"RegisterAtTheParentNodeThroughFork", through_fork, echo_registers, before_parent_insertion},
    {"ForkAtTheParentNodeThroughThePhases", through_the_phases, echo_forks,
     before_parent_insertion},
    {"ForkAtThePrepareNodeThroughThePhases", through_the_phases, echo_forks,
     before_prepare_insertion},
    {"RegisterAtTheParentNodeThroughThePhases", through_the_phases, echo_registers,
     before_parent_insertion},
    {"RegisterAtThePrepareNodeThroughThePhases", through_the_phases, echo_registers,
     before_prepare_insertion},
};

INSTANTIATE_TEST_SUITE_P(CaughtRegistrant, Recovery, ::testing::ValuesIn(recovery_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// A thread asleep waiting for the registry lock, which another thread holds,
// gets a signal whose handler forks. In the new process the handler starts a
// thread that takes the lock and keeps it until the waiter, back in its
// wait, sleeps again: the lock's release must still wake it.
lock_holder later_holder;
pthread_t releaser{};

// Lets the later holder go once the waiter has slept for a while.
void *release_once_asleep(void *) {
    const std::atomic<pid_t> waiter{getpid()};
    sleeps_a_while(waiter);
    sem_post(&later_holder.release);
    return nullptr;
}

// In the signal handler, in the new process.
void hold_the_lock_again() {
    if (!start_lock_holder(&later_holder, mark<Ag>)) {
        _exit(2);
    }
    if (pthread_create(&releaser, nullptr, release_once_asleep, nullptr) != 0) {
        _exit(3);
    }
}

void check_the_waiters_new_process(int result) {
    bool ok = result == 0 && pthread_join(later_holder.thread, nullptr) == 0 &&
              pthread_join(releaser, nullptr) == 0;
    trace_take();
    fork_outcome again = fork_and_collect();
    ok = ok && again.child_finished && again.parent == events{P3, P1, A1, Ax, Ag, A3} &&
         again.child == events{P3, P1, C1, C3};
    _exit(ok ? 0 : 1);
}

const waiter_scene scene = {
    mark<Ax>, mark<P3>, mark<A3>, mark<C3>, hold_the_lock_again, check_the_waiters_new_process};

struct WaiterFork : FreshRegistry {};

TEST_F(WaiterFork, AThreadStartedInTheNewProcessWakesTheWaiterWhenItReleasesTheLock) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers signals late, inside its own runtime";
#endif
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    pid_t child = -1;
    ASSERT_STREQ(send_the_waiter_into_fork(&scene, &child), "");
    bool ok = exits_with(child, 0);
    int result = -1;
    ASSERT_TRUE(end_the_scene(&result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ok) << "the waiter slept for ever in its new process, or lost a handler";
}

}  // namespace

namespace {

// Three threads asleep on the registry lock at once, while another thread
// holds it. One release wakes one of them; each that takes the lock after a
// sleep must pass the wake on when it releases, or the last one sleeps for
// ever. Run in a new process, which the test bounds.
lock_holder sleepers_holder;
constexpr int sleeper_count = 3;
std::atomic<pid_t> sleeper_tids[sleeper_count];
std::atomic<int> sleepers_done{0};
int sleeper_index[sleeper_count] = {0, 1, 2};

void *sleep_on_the_lock(void *arg) {
    int index = *static_cast<int *>(arg);
    sleeper_tids[index].store(static_cast<pid_t>(syscall(SYS_gettid)));
    void (*const prepares[])() = {mark<P1>, mark<Px>, mark<P3>};
    if (pthread_atfork(prepares[index], nullptr, nullptr) == 0) {
        sleepers_done.fetch_add(1);
    }
    return nullptr;
}

bool all_asleep() {
    for (const auto &tid : sleeper_tids) {
        if (tid.load() == 0 || !sleeping(tid.load())) {
            return false;
        }
    }
    return true;
}

// Exit status: 0 when every sleeper registered and a fork ran each handler
// once; 2 when they never all slept together.
[[noreturn]] void sleepers_in_this_process() {
    if (!start_lock_holder(&sleepers_holder, mark<Ax>)) {  // parks inside, holding the lock
        _exit(3);
    }
    pthread_t sleepers[sleeper_count];
    for (int i = 0; i < sleeper_count; ++i) {
        if (pthread_create(&sleepers[i], nullptr, sleep_on_the_lock, &sleeper_index[i]) != 0) {
            _exit(3);
        }
    }
    int asleep_for = 0;
    for (int i = 0; i < 5000 && asleep_for < 100; ++i) {
        asleep_for = all_asleep() ? asleep_for + 1 : 0;
        usleep(1000);
    }
    if (asleep_for < 100) {
        _exit(2);
    }
    bool ok = release_lock_holder(&sleepers_holder);
    for (pthread_t sleeper : sleepers) {
        ok = pthread_join(sleeper, nullptr) == 0 && ok;
    }
    trace_take();
    fork_outcome after = fork_and_collect();
    events prepares = after.parent;
    std::sort(prepares.begin(), prepares.end());
    ok = ok && sleepers_done.load() == sleeper_count && after.child_finished &&
         prepares == events{P1, Px, P3, Ax};
    _exit(ok ? 0 : 1);
}

struct Sleepers : FreshRegistry {};

TEST_F(Sleepers, EveryThreadAsleepOnTheLockGetsItInTurn) {
    pid_t pid = fork();
    if (pid == 0) {
        sleepers_in_this_process();
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_bounded(pid, 30, &status)) << "a thread asleep on the lock was never woken";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_NE(WEXITSTATUS(status), 2) << "the three threads never slept on the lock together";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a registration or a handler was lost";
}

}  // namespace
