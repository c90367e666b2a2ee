// SPDX-License-Identifier: MIT
// Port for Linux with the GNU C library.
//
// The duplication is the C library's own fork. It runs the C library's fork
// machinery: the handlers in the C library's own registry, the locks of its
// allocator and streams, and its thread list in the new process. Our handlers
// nest around it:
//
//   our prepare handlers, the C library's prepare handlers, the duplication,
//   the C library's own parent or child work, our parent or child handlers.
//
// The static archive takes its duplication and its keeping of code from
// linux_glibc_archive.cpp; the shared library, which also takes over the C
// library's fork handling, from linux_glibc_takeover.cpp.

#include "platform/platform.h"

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>  // glibc 2.32; the static archive builds without it
#define PTFORK_SINGLE_THREADED_KNOWN 1
#endif

extern "C" {

// The C library's fork has already rebuilt its thread list for the new
// process before returning 0; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The C library's fork has already reinitialised every stream lock in the
// new process before returning 0; there is nothing left to reset.
void __fresetlockfiles(void) noexcept {}

// The C library's fork takes its own locks (its registry's, the allocator's,
// the streams') when the process has more than one thread, and holds them
// over the duplication; and only then can another thread hold ours. Threads
// made with a bare clone system call escape __libc_single_threaded, as they
// escape the C library.
bool __pthread_threaded(void) noexcept {
#ifdef PTFORK_SINGLE_THREADED_KNOWN
    return __libc_single_threaded == 0;
#else
    return true;
#endif
}

// The C library's fork takes its allocator's and its streams' locks with
// signals open, and may wait for them there: a thread that holds one of them
// may be stopped in a signal handler until this thread answers a signal of
// its own (a collector that stops every thread does that).
bool __pthread_hold_across_fork(void) noexcept {
    return false;
}

}  // extern "C"
