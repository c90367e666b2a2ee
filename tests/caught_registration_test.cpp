// SPDX-License-Identifier: MIT
// A registration caught by the duplication between two of its insertions.
//
// Another thread is stopped at an exact point inside pthread_atfork while this
// thread forks. To stop it between two insertions, the last node of the list it
// appends to next lives on a page of its own that is made inaccessible: the
// registering thread faults when its walk reaches that node, and parks in the
// fault handler until released. Any other thread (and any thread of the new
// process) that touches the page makes it accessible again and goes on.
//
// Whatever the point, the new process must hold the registration whole or not
// at all: it forks once more and every handler of the registration runs there,
// in each process, or none does.

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"

namespace {

using events = std::vector<int>;

enum : int { P1 = 11, Ph, Px, A1 = 21, At, Ax, C1 = 31, Ct, Cx, sep = 99 };

enum stop_point { before_parent_insertion, before_child_insertion, before_unlock };

struct caught_case {
    const char *name;
    stop_point stop;
    events parent;  // the forking process, after its fork
    events child;   // the new process, then its own fork in each process
};

sem_t go, held, release;
std::atomic<long> registrant_tid{0};
std::atomic<bool> registrant_parked{false};
void *trap_page = nullptr;
long page_size = 0;

bool in_trap(const void *address) {
    const auto *a = static_cast<const char *>(address);
    const auto *t = static_cast<const char *>(trap_page);
    return t != nullptr && a >= t && a < t + page_size;
}

void on_fault(int /*sig*/, siginfo_t *info, void * /*context*/) {
    if (!in_trap(info->si_addr)) {
        signal(SIGSEGV, SIG_DFL);  // a real fault: let it kill the process
        return;
    }
    if (syscall(SYS_gettid) == registrant_tid.load() && !registrant_parked.exchange(true)) {
        sem_post(&held);
        while (sem_wait(&release) != 0) {
        }
    }
    mprotect(trap_page, static_cast<size_t>(page_size), PROT_READ | PROT_WRITE);
}

void *registrant(void *) {
    registrant_tid.store(syscall(SYS_gettid));
    while (sem_wait(&go) != 0) {
    }
    if (pthread_atfork(mark<Px>, mark<Ax>, mark<Cx>) != 0) {
        trace(-1);
    }
    return nullptr;
}

// The first time it runs, starts the other thread's registration and returns
// once that thread is parked inside it; the duplication follows at once.
void prepare_hands_over() {
    if (hand_over_once(&go, &held)) {
        trace(Ph);
    }
}

// In the new process: fork once more and append both sides' records.
void fork_again() {
    events so_far = trace_take();
    fork_outcome again = fork_and_collect();
    for (int e : concat(so_far, {sep})) {
        trace(e);
    }
    for (int e : concat(again.parent, {sep})) {
        trace(e);
    }
    for (int e : again.child) {
        trace(e);
    }
    if (!again.child_finished) {
        trace(-2);
    }
}

void PrintTo(const caught_case &c, std::ostream *os) {
    *os << c.name;
}

struct Caught : FreshRegistry, ::testing::WithParamInterface<caught_case> {};

TEST_P(Caught, TheNewProcessHoldsTheRegistrationWholeOrNotAtAll) {
    const caught_case &c = GetParam();
    ASSERT_EQ(sem_init(&go, 0, 0), 0);
    ASSERT_EQ(sem_init(&held, 0, 0), 0);
    ASSERT_EQ(sem_init(&release, 0, 0), 0);
    learn_registry_lock();
    page_size = sysconf(_SC_PAGESIZE);
    void *page = mmap(nullptr, static_cast<size_t>(page_size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);

    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    // The list the registrant must not get past ends on the trapped page.
    if (c.stop == before_parent_insertion) {
        serve_next_malloc(page);
        ASSERT_EQ(pthread_atfork(nullptr, mark<At>, nullptr), 0);
    } else if (c.stop == before_child_insertion) {
        serve_next_malloc(page);
        ASSERT_EQ(pthread_atfork(nullptr, nullptr, mark<Ct>), 0);
    }
    ASSERT_EQ(pthread_atfork(prepare_hands_over, nullptr, nullptr), 0);

    pthread_t other{};
    ASSERT_EQ(pthread_create(&other, nullptr, registrant, nullptr), 0);
    if (c.stop == before_unlock) {
        hold_registry_unlock(other, &held, &release);
    } else {
        trap_page = page;
        ASSERT_EQ(mprotect(page, static_cast<size_t>(page_size), PROT_NONE), 0);
    }

    fork_outcome out = fork_and_collect(fork_again);
    sem_post(&release);
    ASSERT_EQ(pthread_join(other, nullptr), 0);

    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished) << "the new process hung or failed";
    EXPECT_EQ(out.parent, c.parent);
    EXPECT_EQ(out.child, c.child);
}

// Prepare: Px (front), then Ph (quiet after its first run), then P1. In the new
// process the lock is found held and started afresh before its child handlers.
const caught_case caught_cases[] = {
    {"BetweenPrepareAndParent",
     before_parent_insertion,
     {Ph, P1, A1, At},
     {Ph, P1, ev_lock_reinit, C1, Cx, sep, Px, P1, A1, At, Ax, sep, Px, P1, C1, Cx}},
    {"BetweenParentAndChild",
     before_child_insertion,
     {Ph, P1, A1, Ax},
     {Ph, P1, ev_lock_reinit, C1, Ct, Cx, sep, Px, P1, A1, Ax, sep, Px, P1, C1, Ct, Cx}},
    {"AfterTheLastBeforeTheUnlock",
     before_unlock,
     {Ph, P1, A1, Ax},
     {Ph, P1, ev_lock_reinit, C1, Cx, sep, Px, P1, A1, Ax, sep, Px, P1, C1, Cx}},
};

INSTANTIATE_TEST_SUITE_P(StoppedRegistrant, Caught, ::testing::ValuesIn(caught_cases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
