// Port for Linux with the GNU C library.
//
// __fork is the C library's own exported process duplication, so nothing is
// defined for it here. It runs the C library's fork machinery: the handlers
// that other code registered with the C library directly, the locks of its
// allocator and streams, and its thread list in the new process. Our handlers
// nest around it:
//
//   our prepare handlers, the C library's prepare handlers, the duplication,
//   the C library's own parent or child work, our parent or child handlers.
//
// Registrations made through the C library's own entry (compiled into every
// binary by its startup files) stay in the C library's registry, which can
// withdraw them when the library that made them is unloaded.

#include "platform/platform.h"

#include <sys/single_threaded.h>

extern "C" {

// The C library's __fork has already rebuilt its thread list for the new
// process before returning 0; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The C library's __fork has already reinitialised every stream lock in the
// new process before returning 0; there is nothing left to reset.
void __fresetlockfiles(void) noexcept {}

// The C library clears this before it starts a second thread, and never sets
// it again in this process (nor in a new process of a threaded one). Threads
// made with a bare clone system call escape it, as they escape the C library.
bool __pthread_single_threaded(void) noexcept {
    return __libc_single_threaded != 0;
}
}
