// SPDX-License-Identifier: MIT
// The seam between the fork wrapper (ptfork.cpp, the unit) and the system
// beneath it, in two parts: what a port supplies, and what the unit gives a
// port in return. docs/porting.md tells how a port is added.
#ifndef PTFORK_PLATFORM_H
#define PTFORK_PLATFORM_H

#include <signal.h>
#include <sys/types.h>

extern "C" {

// --- What a port supplies ------------------------------------------------
//
// Six functions, with C linkage. fork() calls __fork() once; in the new
// process it then calls __pthread_reset_main_thread() and
// __fresetlockfiles(), in that order, before any child handler runs. Where
// __pthread_threaded() says so, the new process recovers the registry right
// after both; where __pthread_hold_across_fork() also says so, signals are
// held back from just before the duplication until then. pthread_atfork()
// passes its three handlers, null or not, to __pthread_keep_code() before it
// records any of them, outside the registry lock, once per registration.

// Duplicates the process: 0 in the new process, the new process's ID in the
// caller, or -1 with errno set when no process was made.
pid_t __fork(void) noexcept;

// In the new process: make the thread library's record of the main thread
// describe the one thread that survived the duplication.
void __pthread_reset_main_thread(void) noexcept;

// In the new process: put the standard I/O streams' locks back in their
// unlocked state.
void __fresetlockfiles(void) noexcept;

// Whether the process may have another thread, or, where that matters to
// what the new process must put right, ever had one. Asked just before each
// duplication where __pthread_hold_across_fork(), asked first, says yes; a
// false "yes" costs two signal-mask calls in each process.
bool __pthread_threaded(void) noexcept;

// Whether fork may hold signals back across __fork() where the process may
// have another thread. Only where the C library's fork already holds them
// back while it takes its own locks: a thread that waits for a lock with
// signals held back can never answer a signal that the lock's holder waits
// for (a collector that stops every thread, say).
bool __pthread_hold_across_fork(void) noexcept;

// Makes sure the code of each handler about to be recorded (those that are
// not null) stays mapped until the process ends, whatever unloads the object
// that holds it. Returns false when it cannot: an object is already on its
// way out, say. pthread_atfork then records none of the call's handlers.
// Every registration comes here once, first, one with no handler too.
bool __pthread_keep_code(const void *prepare, const void *parent, const void *child) noexcept;

// --- What the unit gives a port ------------------------------------------

// For a port whose C library also duplicates the process on its own (see
// takeover.h): fork's three phases around a duplication. The prepare phase
// reads the heads that the other two walk from; a port that cannot keep them
// across the duplication passes null to the other two, which then read them
// afresh. The prepare phase also marks a duplication in flight on this
// thread, which the parent phase, or __pthread_fork_recover() in the new
// process, ends; the new process calls __pthread_fork_recover() first, before
// the child phase. A port that holds signals back over its C library's
// duplication (see __pthread_hold_across_fork) does so from the end of the
// prepare phase, and lets them through before the parent phase, or after
// __pthread_fork_recover(). fork() itself does the same around __fork().
struct atfork_node;
struct atfork_pending;
struct atfork_heads {
    atfork_node *prepare;
    atfork_node *parent;
    atfork_node *child;
    // Registrations that this thread was making when a signal handler on it
    // called fork: their nodes are passed over, since the thread finishes
    // them once the handler returns.
    const atfork_pending *skip;
};
void __pthread_fork_prepare(atfork_heads *heads) noexcept;
void __pthread_fork_parent(const atfork_heads *heads) noexcept;
void __pthread_fork_recover(void) noexcept;
void __pthread_fork_child(const atfork_heads *heads) noexcept;

// pthread_atfork under a name of the library's own, which a port's other
// entries for registration call directly, without the procedure linkage
// table that the exported name needs.
__attribute__((visibility("hidden"))) int __pthread_register(void (*prepare)(void),
                                                             void (*parent)(void),
                                                             void (*child)(void)) noexcept;

// Holds back every signal but those that a fault raises, which cannot wait,
// as fork does around its duplication where __pthread_hold_across_fork() says
// so, and saves the mask it replaced; __pthread_release_signals puts that
// mask back, and leaves errno as it was.
void __pthread_hold_signals(sigset_t *saved) noexcept;
void __pthread_release_signals(const sigset_t *saved) noexcept;

// For a port that learns that an object's code is about to go away although
// it could not be kept: every handler in [start, end) becomes one that does
// nothing. Nodes are never unlinked.
void __pthread_forget_code(const void *start, const void *end) noexcept;
}

#endif
