// SPDX-License-Identifier: MIT
// The GNU C library port's duplication and keeping of code in the static
// archive (and the tests), where nothing of the C library's is taken over: a
// fully static program links the C library's archive beside it, which
// defines the same entries.

#include <sys/types.h>

#include "platform/platform.h"

extern "C" {

#if defined(__SANITIZE_THREAD__)
// Built with ThreadSanitizer, whose runtime brackets every fork with its own
// interceptor to hold its internal locks across the duplication. Our fork
// takes the name the interceptor answers to, so the port calls it itself:
// otherwise a new process can inherit the sanitizer's allocator locked.
extern "C" pid_t __interceptor_fork(void);
pid_t __fork(void) noexcept {
    return __interceptor_fork();
}
#endif
// Otherwise __fork is the C library's own: the only name for the C library's
// fork that both the C library's shared library and its archive define, and
// that this library does not.

// The static archive keeps nothing: its registry is reached only by the
// program it is linked into, whose code is never unloaded. (Taking the dynamic
// loader's interfaces would also make the linker warn about every fully static
// program.)
bool __pthread_keep_code(const void * /*prepare*/, const void * /*parent*/,
                         const void * /*child*/) noexcept {
    return true;
}

}  // extern "C"
