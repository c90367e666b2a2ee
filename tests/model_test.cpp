// SPDX-License-Identifier: MIT
// Random single-threaded sequences of registrations (both names, random null
// handlers, occasional allocator failure) and forks, checked step by step
// against a small model of the three lists. Built twice: over the scripted
// platform (every fork outcome, resets included) and over the real port.
// PTFORK_MODEL_SEED repeats a run; the seed is printed with any failure.

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ptfork.h"
#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"
#ifdef PTFORK_MODEL_SCRIPTED
#include "support/scripted_trace.h"
#endif

namespace {

using events = std::vector<int>;

constexpr int max_registrations = 333;  // three ids each, all below the platform events
constexpr auto &handlers = marks<std::size_t{max_registrations} * 3>;

struct lists {
    events prepare, parent, child;
};

std::uint64_t next(std::uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::uint64_t choose_seed() {
    const char *given = getenv("PTFORK_MODEL_SEED");
    if (given != nullptr && *given != '\0') {
        return strtoull(given, nullptr, 10);
    }
    return static_cast<std::uint64_t>(time(nullptr)) * 2654435761ULL ^
           static_cast<std::uint64_t>(getpid());
}

#ifdef PTFORK_MODEL_SCRIPTED
constexpr int steps = 600;

// One fork with a randomly chosen outcome, checked against the model.
void check_fork(const lists &model, std::uint64_t &rng) {
    const pid_t outcomes[] = {4242, 0, -1};
    pid_t pid = outcomes[next(rng) % 3];
    ASSERT_TRUE(scripted_push(pid, EAGAIN));
    errno = 0;
    ASSERT_EQ(fork(), pid);
    events expected = concat(model.prepare, {ev_fork});
    if (pid == 0) {
        expected = concat(concat(expected, {ev_reset_thread, ev_reset_lock_files}), model.child);
    } else {
        expected = concat(expected, model.parent);
        if (pid < 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
    }
    ASSERT_EQ(trace_take(), expected) << "fork with outcome " << pid;
}
#else
constexpr int steps = 200;

void check_fork(const lists &model, std::uint64_t & /*rng*/) {
    fork_outcome out = fork_and_collect();
    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished);
    ASSERT_EQ(out.parent, concat(model.prepare, model.parent)) << "in the parent";
    ASSERT_EQ(out.child, concat(model.prepare, model.child)) << "in the child";
}
#endif

using Model = FreshRegistry;

TEST_F(Model, RandomRegistrationsAndForksMatchTheModel) {
    std::uint64_t seed = choose_seed();
    std::uint64_t rng = seed | 1;
    SCOPED_TRACE("PTFORK_MODEL_SEED=" + std::to_string(seed));
#ifdef PTFORK_MODEL_SCRIPTED
    scripted_reset();
    trace_scripted_platform();
#endif
    lists model;
    int used = 0;
    for (int step = 0; step < steps && !HasFatalFailure(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::uint64_t choice = next(rng);
        if (choice % 10 < 6 && used < max_registrations) {
            int r = used++;
            std::uint64_t shape = next(rng);
            std::size_t id = 3 * static_cast<std::size_t>(r);
            void (*prepare)() = (shape & 1U) != 0 ? handlers[id] : nullptr;
            void (*parent)() = (shape & 2U) != 0 ? handlers[id + 1] : nullptr;
            void (*child)() = (shape & 4U) != 0 ? handlers[id + 2] : nullptr;
            bool starve = shape % 11 == 0;
            if (starve) {
                fail_next_mallocs(1);
            }
            int rc = (shape & 8U) != 0 ? __pthread_atfork(prepare, parent, child)
                                       : pthread_atfork(prepare, parent, child);
            fail_next_mallocs(0);
            ASSERT_EQ(rc, starve ? ENOMEM : 0);
            if (!starve) {
                if (prepare != nullptr) {
                    model.prepare.insert(model.prepare.begin(), 3 * r);
                }
                if (parent != nullptr) {
                    model.parent.push_back(3 * r + 1);
                }
                if (child != nullptr) {
                    model.child.push_back(3 * r + 2);
                }
            }
        } else {
            check_fork(model, rng);
        }
    }
}

}  // namespace
