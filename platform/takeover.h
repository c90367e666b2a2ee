// SPDX-License-Identifier: MIT
// What the shared library's takeover of either C library's fork handling
// shares: fork's three phases around a duplication that the C library makes
// on its own (daemon, forkpty, ...), run from the triple of callbacks that the
// takeover records with the C library, told apart from the C library's
// duplications that our own fork makes.
//
// Each takeover calls takeover_prepare, takeover_parent and takeover_child
// from its triple's callbacks, and brackets its own fork's call of the C
// library's fork with takeover_own_fork_begins and takeover_own_fork_ends.
// Where the port holds signals back across its C library's duplication
// (__pthread_hold_across_fork), the phases hold them from the end of the
// prepare phase until the calling process is back, or until the new process
// has recovered the registry, as fork does around __fork.
#ifndef PTFORK_PLATFORM_TAKEOVER_H
#define PTFORK_PLATFORM_TAKEOVER_H

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/primitives.h"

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
// Constant-initialised, so that the other units read it with no call to see
// whether it needs initialising first.
extern constinit PTFORK_THREAD_LOCAL takeover_levels takeover_thread_levels
    __attribute__((visibility("hidden")));

// Our own fork is about to call the C library's: the C library's next
// duplication on this thread is ours, whose walks fork makes itself. Returns
// what takeover_own_fork_ends is given once the C library's fork returns.
// Inline, so that a fork looks the thread's levels up once for both.
inline unsigned takeover_own_fork_begins(takeover_levels *t) noexcept {
    t->ours_next = true;
    return t->depth;
}

// A level that a handler left by a non-local jump is dropped here. The mark
// is cleared unread: where no prepare callback took it, it is still set, and
// where one did, the parent or child callback that followed in this process
// has written the levels since, so the store costs no page of its own.
inline void takeover_own_fork_ends(takeover_levels *t, unsigned depth) noexcept {
    t->ours_next = false;
    if (t->depth != depth) {
        t->depth = depth;
    }
}

// Whether the thread with that ID, which claimed a step that each takeover
// takes once in a process, is a thread of this process: a new process has
// none of the old one's other threads, and takes a gone thread's claim over.
inline bool takeover_claimant_alive(int tid) noexcept {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// The phases, out of line with the masks and heads that they keep on their
// frames, so that the callbacks of our own fork's duplications, which run
// none of them and are inline below, pay for neither.
void takeover_prepare_phase(takeover_levels *t) noexcept;
void takeover_parent_phase(takeover_levels *t) noexcept;
void takeover_child_phase(takeover_levels *t) noexcept;

constexpr unsigned takeover_deepest = 64;

inline void takeover_enter_level(takeover_levels *t, bool ours) noexcept {
    if (t->depth < takeover_deepest) {
        unsigned long long bit = 1ULL << t->depth;
        t->ours = ours ? t->ours | bit : t->ours & ~bit;
    }
    ++t->depth;
}

// Whether the duplication that the C library is back from is one whose
// phases the triple runs: one it saw prepared, and not ours.
inline bool takeover_leave_level(takeover_levels *t) noexcept {
    if (t->depth == 0) {
        return false;
    }
    --t->depth;
    return t->depth >= takeover_deepest || (t->ours & (1ULL << t->depth)) == 0;
}

// Returns whether it ran the prepare phase: false inside our own fork's
// duplication.
inline bool takeover_prepare() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    bool ours = t->ours_next;
    if (ours) {
        t->ours_next = false;
    }
    takeover_enter_level(t, ours);
    if (ours) {
        return false;
    }
    takeover_prepare_phase(t);
    return true;
}

inline void takeover_parent() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    if (takeover_leave_level(t)) {
        takeover_parent_phase(t);
    }
}

// In the new process: the two resets, the recovery and the child phase.
inline void takeover_child() noexcept {
    takeover_levels *t = this_thread(takeover_thread_levels);
    if (takeover_leave_level(t)) {
        takeover_child_phase(t);
    }
}

#endif
