// The seam between the fork wrapper and the system beneath it.
//
// A port supplies these four, with C linkage. fork() calls __fork() once; in
// the new process it then calls __pthread_reset_main_thread() and
// __fresetlockfiles(), in that order, before any child handler runs.
// fork() and pthread_atfork() ask __pthread_single_threaded() each time before
// they would take the registry lock.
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

// True only while the process has one thread, and so no other thread can be
// inside the registry. It may say false when there is one; it must never say
// true when there are more. A thread can only be added by the one there is,
// so the answer holds for as long as that thread stays inside the registry.
bool __pthread_single_threaded(void) noexcept;
}

#endif
