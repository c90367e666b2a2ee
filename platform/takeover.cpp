// SPDX-License-Identifier: MIT
// fork's phases around the C library's own duplications: see takeover.h.

#include "platform/takeover.h"

#include <signal.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/primitives.h"

namespace {

// The C library's duplications in flight on this thread, as the triple sees
// them, innermost last: bit i of `ours` says whether the one at depth i is
// our own fork's. A prepare handler in the C library's registry may duplicate
// again, through the C library or through our fork, at any depth.
// `ours_next` is set by our fork just before it calls the C library's, and
// taken by the triple's first prepare callback on this thread, which is that
// duplication's: a C library runs prepare handlers newest first, and code
// that records with the C library directly was bound to it before this
// library was loaded, so it has mostly recorded before the triple. Deeper
// than the bits reach, a duplication counts as not ours. A C library may
// skip its prepare handlers when its registry is empty as the duplication
// starts, but run the parent and child handlers that it holds by then: a
// duplication that the triple joined halfway has no level here, and runs
// none of its phases.
//
// `saved` is the signal mask that the prepare phase replaced when it held
// signals back (`held`): the first 64 signals', which are all that Linux
// has. Thread-local state is kept small, so that a late dlopen fits in what
// static TLS is left. Nothing else is kept between the phases: the parent
// and child walks start from the heads as they are after the duplication.
struct takeover_levels {
    unsigned depth;
    bool ours_next;
    bool held;
    unsigned long long ours;
    unsigned long long saved;
};
constexpr unsigned takeover_deepest = 64;
PTFORK_THREAD_LOCAL takeover_levels levels = {0, false, false, 0, 0};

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

unsigned takeover_own_fork_begins() noexcept {
    takeover_levels *t = this_thread(levels);
    t->ours_next = true;
    return t->depth;
}

// A level that a handler left by a non-local jump is dropped here.
void takeover_own_fork_ends(unsigned depth) noexcept {
    takeover_levels *t = this_thread(levels);
    if (t->ours_next) {
        t->ours_next = false;
    }
    if (t->depth != depth) {
        t->depth = depth;
    }
}

bool takeover_prepare() noexcept {
    takeover_levels *t = this_thread(levels);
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
    takeover_levels *t = this_thread(levels);
    if (leave_level(t)) {
        parent_phase(t);
    }
}

void takeover_child() noexcept {
    takeover_levels *t = this_thread(levels);
    if (leave_level(t)) {
        child_phase(t);
    }
}
