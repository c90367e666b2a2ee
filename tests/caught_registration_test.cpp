// SPDX-License-Identifier: MIT
// A registration caught by the duplication between two of its insertions.
//
// Another thread is stopped at an exact point inside pthread_atfork while this
// thread forks. A registration links its parent node, then its child node,
// then its prepare node. To stop it before an append, the last node of the
// list it appends to lives on a trapped page (support/faults.h): its walk
// faults there and parks. To stop it before the prepare insertion, its own
// block is served so that the prepare node lies on the trapped page and the
// other two on the next one.
//
// Whatever the point, the new process must hold the registration whole or not
// at all: it forks once more and every handler of the registration runs there,
// in each process, or none does.

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <vector>

#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"

namespace {

using events = std::vector<int>;

enum : int { P1 = 11, Ph, Px, A1 = 21, At, Ax, C1 = 31, Ct, Cx, sep = 99 };

enum stop_point { before_parent_insertion, before_child_insertion, before_prepare_insertion };

struct caught_case {
    const char *name;
    stop_point stop;
    events parent;  // the forking process, after its fork
    events child;   // the new process, then its own fork in each process
};

sem_t go, held, release;
char *trap = nullptr;
void *registrant_block = nullptr;  // served to the registrant, or null

void *registrant(void *) {
    while (sem_wait(&go) != 0) {
    }
    if (registrant_block != nullptr) {
        serve_next_malloc(registrant_block);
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
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    pthread_t other{};
    ASSERT_EQ(pthread_create(&other, nullptr, registrant, nullptr), 0);
    trap = trap_pages(other, &held, &release);
    // The list the registrant must not get past ends on the trapped page; or
    // its prepare node is the last word of that page.
    if (c.stop == before_parent_insertion) {
        serve_next_malloc(trap);
        ASSERT_EQ(pthread_atfork(nullptr, mark<At>, nullptr), 0);
    } else if (c.stop == before_child_insertion) {
        serve_next_malloc(trap);
        ASSERT_EQ(pthread_atfork(nullptr, nullptr, mark<Ct>), 0);
    } else {
        registrant_block = trap + trap_page_size() - 2 * sizeof(void *);
    }
    ASSERT_EQ(pthread_atfork(prepare_hands_over, nullptr, nullptr), 0);
    arm_trap();

    fork_outcome out = fork_and_collect(fork_again);
    sem_post(&release);
    ASSERT_EQ(pthread_join(other, nullptr), 0);

    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished) << "the new process hung or failed";
    EXPECT_EQ(out.parent, c.parent);
    EXPECT_EQ(out.child, c.child);
}

// Prepare: Px (front), then Ph (quiet after its first run), then P1. The new
// process finds the lock held by a thread it does not have, links what that
// thread had not, and frees the lock: its own fork goes through.
const caught_case caught_cases[] = {
    {"BeforeAnyInsertion",
     before_parent_insertion,
     {Ph, P1, A1, At},
     {Ph, P1, C1, Cx, sep, Px, P1, A1, At, Ax, sep, Px, P1, C1, Cx}},
    {"BetweenParentAndChild",
     before_child_insertion,
     {Ph, P1, A1, Ax},
     {Ph, P1, C1, Ct, Cx, sep, Px, P1, A1, Ax, sep, Px, P1, C1, Ct, Cx}},
    {"BeforeThePrepareInsertion",
     before_prepare_insertion,
     {Ph, P1, A1, Ax},
     {Ph, P1, C1, Cx, sep, Px, P1, A1, Ax, sep, Px, P1, C1, Cx}},
};

INSTANTIATE_TEST_SUITE_P(StoppedRegistrant, Caught, ::testing::ValuesIn(caught_cases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
