// SPDX-License-Identifier: MIT
// fork's phases around the C library's own duplications: see takeover.h.

#include "platform/takeover.h"

#include <signal.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/primitives.h"

// Runs the registry's walks around a duplication that the C library makes, passing the replaced
// signal mask from the prepare phase to the parent or child phase through the thread's levels.
constinit PTFORK_THREAD_LOCAL takeover_levels takeover_thread_levels = {0, false, false, 0, 0};

namespace {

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
    // The copy below fills only 8 bytes, which may be fewer than a sigset_t has; the rest must not
    // stay uninitialised.
    sigemptyset(&saved);
    memcpy(&saved, &t->saved, sizeof t->saved);
    __pthread_release_signals(&saved);
}

}  // namespace

void takeover_prepare_phase(takeover_levels *t) noexcept {
    atfork_heads heads;
    __pthread_fork_prepare(&heads);
    // Only after the walk: a prepare handler that duplicates again uses the same single `saved`,
    // and is done with it by now.
    if (__pthread_hold_across_fork()) {
        hold_signals(t);
    }
}

void takeover_parent_phase(takeover_levels *t) noexcept {
    release_signals(t);
    __pthread_fork_parent(nullptr);
}

void takeover_child_phase(takeover_levels *t) noexcept {
    __pthread_reset_main_thread();
    __fresetlockfiles();
    // Before signals reopen and child handlers run: either may register, and the lock may still
    // name a thread that this process lacks.
    __pthread_fork_recover();
    release_signals(t);
    __pthread_fork_child(nullptr);
}
