// The seam between the fork wrapper and the system beneath it.
//
// A port supplies these three, with C linkage. fork() calls __fork() once; in
// the new process it then calls __pthread_reset_main_thread() and
// __fresetlockfiles(), in that order, before any child handler runs.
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
}

#endif
