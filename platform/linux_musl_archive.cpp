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

// The archive's musl is the program's own (above), so the archive takes what
// the stream reset needs from musl's internal names and layouts, as musl's
// fork object does, with nothing to check, find or allocate first: the first
// fork, even from a signal handler that interrupted malloc, allocates
// nothing. The build says whether it knows that musl's FILE layout.
#ifndef PTFORK_MUSL_STREAMS_KNOWN
#define PTFORK_MUSL_STREAMS_KNOWN 0
#endif

extern "C" {
// The head of musl's open-file list, which every stream but the standard
// ones is on: weak, so that a program that opens no stream links no list.
FILE **__ofl_lock(void) __attribute__((weak));
void __ofl_unlock(void) __attribute__((weak));

// musl's own record of the process, up to the word that says whether the
// process or the one it descends from ever had a second thread: set by the
// first pthread_create, which also makes every stream's lock word name
// thread IDs, and never cleared, in the new process either.
struct musl_libc_head {
    char can_do_threads;
    char threaded;
};
extern musl_libc_head __libc __attribute__((visibility("hidden")));

// A static program links only the standard streams that it names itself,
// each with its buffer. musl's own code reaches them by the names below,
// which musl defines for those that are linked and, weakly, as null for the
// others: so does the archive, which would otherwise link all three, buffers
// and all, into every program.
__attribute__((weak, visibility("hidden"))) FILE *volatile __stdin_used = nullptr;
__attribute__((weak, visibility("hidden"))) FILE *volatile __stdout_used = nullptr;
__attribute__((weak, visibility("hidden"))) FILE *volatile __stderr_used = nullptr;
}

bool ever_threaded() {
    return load_relaxed(&__libc.threaded) != 0;
}

// Only in the new process, which has one thread: its lock is free there.
bool open_file_list(FILE **member) {
    if (!PTFORK_MUSL_STREAMS_KNOWN) {
        return false;
    }
    if (__ofl_lock != nullptr) {
        *member = *__ofl_lock();
        __ofl_unlock();
    }
    return true;
}

FILE *standard_stream(int fd) {
    return fd == 0 ? __stdin_used : fd == 1 ? __stdout_used : __stderr_used;
}

// Nothing here is taken once.
void forget_gone_claims() {}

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
