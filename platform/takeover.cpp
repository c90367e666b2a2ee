// SPDX-License-Identifier: MIT
// fork's phases around the C library's own duplications: see takeover.h.

#include "platform/takeover.h"

#include <signal.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/primitives.h"

constinit PTFORK_THREAD_LOCAL takeover_levels takeover_thread_levels = {0, false, false, 0, 0};

namespace {

constexpr unsigned takeover_deepest = 64;

void enter_level(takeover_levels *t, bool ours) {
    if (t->depth < takeover_deepest) {
        unsigned long long bit = 1ULL << t->depth;
        t->ours = ours ? t->ours | bit : t->ours & ~bit;
    }
    ++t->depth;
}

// Whether the duplication that the C library is back from is one whose
// phases the triple runs: one it saw prepared, and not ours.
bool leave_level(takeover_levels *t) {
    if (t->depth == 0) {
        return false;
    }
    --t->depth;
    return t->depth >= takeover_deepest || (t->ours & (1ULL << t->depth)) == 0;
}

void hold_signals(takeover_levels *t) {
    static_assert(sizeof(sigset_t) >= sizeof(unsigned long long), "a mask holds 64 signals");
    sigset_t saved;
    __pthread_hold_signals(&saved);
    memcpy(&t->saved, &saved, sizeof t->saved);
    t->held = true;
}

void release_signals(takeover_levels *t) {
    if (!t->held) {
        return;
    }
    t->held = false;
    sigset_t saved;
    sigemptyset(&saved);
    memcpy(&saved, &t->saved, sizeof t->saved);
    __pthread_release_signals(&saved);
}

// The phases, out of line with the masks and heads that they keep on their
// frames, so that the callbacks of our own fork's duplications, which run
// none of them, pay for neither.
__attribute__((noinline)) void prepare_phase(takeover_levels *t) {
    atfork_heads heads;
    __pthread_fork_prepare(&heads);
    if (__pthread_hold_across_fork()) {
        hold_signals(t);
    }
}

__attribute__((noinline)) void parent_phase(takeover_levels *t) {
    release_signals(t);
    __pthread_fork_parent(nullptr);
}

__attribute__((noinline)) void child_phase(takeover_levels *t) {
    __pthread_reset_main_thread();
    __fresetlockfiles();
    __pthread_fork_recover();
    release_signals(t);
    __pthread_fork_child(nullptr);
}

}  // namespace

bool takeover_prepare() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    bool ours = t->ours_next;
    if (ours) {
        t->ours_next = false;
    }
    enter_level(t, ours);
    if (ours) {
        return false;
    }
    prepare_phase(t);
    return true;
}

void takeover_parent() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    if (leave_level(t)) {
        parent_phase(t);
    }
}

void takeover_child() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    if (leave_level(t)) {
        child_phase(t);
    }
}
