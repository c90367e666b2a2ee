// SPDX-License-Identifier: MIT
// Port for Linux with musl (checked on musl 1.2.3 and 1.2.5).
//
// The duplication is musl's own fork: it takes musl's allocator and internal
// locks (the open-file list's among them) around the kernel's duplication and
// rebuilds musl's thread list in the new process. Our handlers run outside
// it: prepare handlers before, parent and child handlers after. musl has no
// interface for the stream locks, which its fork leaves as they were, so the
// port resets them itself in the new process, through musl's FILE layout,
// where the library it is linked into says that the layout holds.
//
// The static archive reaches musl's fork, the open-file list and whether the
// process ever had a second thread through musl's own internal names, in
// linux_musl_archive.cpp; the shared library, which also records a triple of
// its own with musl so that musl's own duplications run this registry,
// through linux_musl_takeover.cpp, which checks the layout once.

#include "platform/linux_musl.h"

#include <stdio.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/primitives.h"

namespace {

// The forking thread's ID at the duplication, which is the owner that its own
// stream locks name in the new process, where it has another ID. Only a
// process that ever had a second thread needs it, and there the duplication
// holds signals back from before it is noted until the new process has read
// it, so no signal handler's fork can note another one in between. Written
// only when it changes: a write would cost the calling process a
// copy-on-write fault on each fork after the first.
thread_local pid_t forking_tid = 0;

}  // namespace

void note_forking_thread(pid_t self) {
    if (forking_tid != self) {
        forking_tid = self;
    }
}

namespace {

// One stream's lock in the new process: a lock of the forking thread now
// names the thread's new ID, and keeps its depth; a lock of any other thread
// is released, since that thread is gone. `was` is 0 where every held lock
// is the forking thread's (no other thread ever existed), which holds even
// when a signal handler forked before this process's own reset: its new
// process then finds locks of two forking threads, and takes both. Free
// locks, locks of a process that never had a second thread, locks that
// already name this thread, and locks that musl marked as orphaned by an
// exiting thread stay as they are (and pages that hold them clean).
void reset_stream(FILE *f, pid_t was, pid_t now) {
    musl_file *v = view(f);
    int owner = v->lock;
    if (owner <= 0 || owner == maybe_waiters || owner == now) {
        return;
    }
    if (was == 0 || (owner & ~maybe_waiters) == was) {
        v->lock = now;
    } else {
        v->lockcount = 0;
        v->lock = 0;
    }
}

}  // namespace

extern "C" {

// musl's fork has already made the surviving thread the only one in its
// thread list; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The new process has one thread, and musl's fork has freed the open-file
// list's lock, so the list holds still while it is walked.
void __fresetlockfiles(void) noexcept {
    FILE *member = nullptr;
    if (!open_file_list(&member)) {
        return;
    }
    pid_t was = ever_threaded() ? forking_tid : 0;
    pid_t now = gettid();
    for (int fd = 0; fd < 3; ++fd) {
        FILE *f = standard_stream(fd);
        if (f != nullptr) {
            reset_stream(f, was, now);
        }
    }
    if (member == nullptr) {
        return;
    }
    reset_stream(member, was, now);
    for (FILE *f = view(member)->prev; f != nullptr; f = view(f)->prev) {
        reset_stream(f, was, now);
    }
    for (FILE *f = view(member)->next; f != nullptr; f = view(f)->next) {
        reset_stream(f, was, now);
    }
}

// Stream locks start naming thread IDs at the first pthread_create, and from
// then on the new process must tell the forking thread's locks from the
// others', by the ID that the duplication noted.
bool __pthread_threaded(void) noexcept {
    return ever_threaded();
}

// musl's fork holds back every signal of the application's while it takes
// its own locks, so holding them from a little earlier makes no wait longer
// that could not already be.
bool __pthread_hold_across_fork(void) noexcept {
    return true;
}

}  // extern "C"

#if defined(__i386__)
// i386 position-independent code calls this hidden name when the stack
// protector fires; musl's shared library does not export it.
extern "C" __attribute__((noreturn)) void __stack_chk_fail(void);
extern "C" __attribute__((visibility("hidden"), noreturn)) void __stack_chk_fail_local(void) {
    __stack_chk_fail();
}
#endif
