// SPDX-License-Identifier: MIT
// The musl port's duplication and keeping of code in the static archive (and
// the tests). musl's fork object is carried under the name
// __ptfork_musl_fork (see cmake/musl.cmake), which works with that musl
// only: a program linked with another refuses to start. musl's own
// duplications there call our fork directly, since a static link binds every
// call to fork to ours.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux_musl.h"
#include "platform/platform.h"
#include "platform/primitives.h"

// The build names the musl whose fork the archive carries. A build that did
// not would make every program refuse to start, never pass silently.
#ifndef PTFORK_MUSL_VERSION
#define PTFORK_MUSL_VERSION "unknown"
#endif

extern "C" {
// musl's own fork, from the libc.a the archive was built against. Its hook for
// musl's registry stays musl's empty default: our pthread_atfork takes the
// place of musl's, and with it the object that would define the hook.
pid_t __ptfork_musl_fork(void);

// The version of the musl that the program links, from its libc.a, where the
// name is hidden but within reach of a static link.
extern const char __libc_version[] __attribute__((visibility("hidden")));
}

namespace {

// musl's fork takes musl's internal locks by their hidden names and layouts,
// which change between versions (1.2.5's takes one more), and a fork of one
// version linked with another still links. So a program whose musl is not the
// one the archive carries the fork of refuses to start, naming both: before
// its first constructor of ordinary priority, or at its first fork, from an
// earlier one. Comparing twice does no harm; the word saves the comparison on
// every fork after the first, and is written only there: at start-up the
// comparison writes nothing.
int musl_checked = 0;

void complain(const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

__attribute__((noinline, cold)) void check_the_musl() {
    if (strcmp(__libc_version, PTFORK_MUSL_VERSION) != 0) {
        complain("libptfork.a carries the fork of musl " PTFORK_MUSL_VERSION
                 ", which works with that musl only, but this program is linked with musl ");
        complain(__libc_version);
        complain(": build libptfork.a against the musl that the program links\n");
        _exit(127);
    }
}

__attribute__((constructor(101))) void check_the_musl_at_load() {
    check_the_musl();
}

}  // namespace

void forget_gone_claims() {
    forget_a_gone_claim(&streams_step);
}

// At the first fork, so that a program that never forks pays nothing for it at
// start-up: no heap, no system call. A fork on another thread meanwhile waits
// for it, as for any step taken once.
void check_the_streams_before_forking() {
    if (load_acquire(&streams_step) != step_done) [[unlikely]] {
        check_the_streams();
    }
}

// A static program links only the standard streams that it names itself,
// each with its buffer. musl's own code reaches them by the names below,
// which musl defines for those that are linked and, weakly, as null for the
// others: so does the archive, which would otherwise link all three, buffers
// and all, into every program.
extern "C" {
__attribute__((weak, visibility("hidden"))) FILE *volatile __stdin_used = nullptr;
__attribute__((weak, visibility("hidden"))) FILE *volatile __stdout_used = nullptr;
__attribute__((weak, visibility("hidden"))) FILE *volatile __stderr_used = nullptr;
}

FILE *standard_stream(int fd) {
    return fd == 0 ? __stdin_used : fd == 1 ? __stdout_used : __stderr_used;
}

extern "C" {

pid_t __fork(void) noexcept {
    if (load_relaxed(&musl_checked) == 0) [[unlikely]] {
        check_the_musl();
        store_relaxed(&musl_checked, 1);
    }
    return duplicate_noting_the_thread(__ptfork_musl_fork);
}

// A static program never unmaps code, so nothing is kept.
bool __pthread_keep_code(const void * /*prepare*/, const void * /*parent*/,
                         const void * /*child*/) noexcept {
    return true;
}

}  // extern "C"
