// SPDX-License-Identifier: MIT
// The seam between the fork wrapper and the system beneath it.
//
// A port supplies the first five, with C linkage. fork() calls __fork() once; in
// the new process it then calls __pthread_reset_main_thread() and
// __fresetlockfiles(), in that order, before any child handler runs.
// fork() and pthread_atfork() ask __pthread_single_threaded() each time before
// they would take the registry lock; pthread_atfork() passes every handler to
// __pthread_keep_code() before it records it.
#ifndef PTFORK_PLATFORM_H
#define PTFORK_PLATFORM_H

#include <sys/types.h>

extern "C" {

// Duplicates the process: 0 in the new process, the new process's ID in the
// caller, or -1 with errno set when no process was made.
pid_t __fork(void) noexcept;

// In the new process: make the thread library's record of the main thread
// describe the one thread that survived the duplication.
void __pthread_reset_main_thread(void) noexcept;

// In the new process: put the standard I/O streams' locks back in their
// unlocked state.
void __fresetlockfiles(void) noexcept;

// Makes sure the code at `address` (a handler about to be recorded) stays
// mapped until the process ends, whatever unloads the object that holds it.
// Called outside the registry lock.
void __pthread_keep_code(const void *address) noexcept;

// True only while the process has one thread, and so no other thread can be
// inside the registry. It may say false when there is one; it must never say
// true when there are more. A thread can only be added by the one there is,
// so the answer holds for as long as that thread stays inside the registry.
bool __pthread_single_threaded(void) noexcept;

// Supplied by the unit, for a port whose C library also duplicates the
// process on its own: fork's three phases around a duplication. The heads
// are those the prepare phase read; the child phase also recovers the
// registry lock. fork() itself runs them around __fork().
struct atfork_node;
struct atfork_heads {
    atfork_node *prepare;
    atfork_node *parent;
    atfork_node *child;
};
void __pthread_fork_prepare(atfork_heads *heads) noexcept;
void __pthread_fork_parent(const atfork_heads *heads) noexcept;
void __pthread_fork_child(const atfork_heads *heads) noexcept;
}

#endif
