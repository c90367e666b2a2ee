// SPDX-License-Identifier: MIT
// Port for Linux with musl (checked on musl 1.2.3).
//
// The duplication is musl's own fork: it takes musl's allocator and internal
// locks (the open-file list's among them) around the kernel's duplication and
// rebuilds musl's thread list in the new process. Our handlers run outside
// it: prepare handlers before, parent and child handlers after. musl has no
// interface for the stream locks, which its fork leaves as they were, so the
// port resets them itself in the new process, through musl 1.2.3's FILE
// layout; it checks that layout once at load and does nothing where it finds
// another.
//
// Built into the shared library (PTFORK_INTERPOSE), the port reaches musl's
// fork and pthread_atfork in musl itself, since ours answer to their names,
// and records one triple of its own with musl, so that musl's own
// duplications (daemon, forkpty, wordexp, which call musl's fork inside musl)
// run this registry too. In the static archive, musl's fork object is carried
// under the name __ptfork_musl_fork (see cmake/musl.cmake); musl's own
// duplications there call our fork directly, since a static link binds every
// call to fork to ours.

#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// musl 1.2.3's struct _IO_FILE, up to the last field the port reads. Checked
// against the running musl by streams_match_layout before it is ever used.
struct musl_file {
    unsigned flags;
    unsigned char *rpos, *rend;
    int (*close)(FILE *);
    unsigned char *wend, *wpos;
    unsigned char *unused_1;
    unsigned char *wbase;
    size_t (*read)(FILE *, unsigned char *, size_t);
    size_t (*write)(FILE *, const unsigned char *, size_t);
    off_t (*seek)(FILE *, off_t, int);
    unsigned char *buf;
    size_t buf_size;
    FILE *prev, *next;
    int fd;
    int pipe_pid;
    long lockcount;
    int mode;
    volatile int lock;
    int lbf;
    void *cookie;
    off_t off;
    char *getln_buf;
    void *unused_2;
    unsigned char *shend;
    off_t shlim, shcnt;
    FILE *prev_locked, *next_locked;
};

// The lock word holds the owner's thread ID, with this bit set once another
// thread has waited; -1 while the process never had a second thread.
constexpr int maybe_waiters = 0x40000000;

musl_file *view(FILE *f) {
    // Through void: a direct cast raises the alignment (-Wcast-align on Arm).
    // NOLINTNEXTLINE(bugprone-casting-through-void)
    return static_cast<musl_file *>(static_cast<void *>(f));
}

// A stream of our own, opened at load and never closed. musl links every open
// stream but the three standard ones into one list, which has no public
// head; this stream is a member, so the new process walks the list from it
// in both directions. Null when the layout did not match: then nothing is
// reset.
FILE *anchor = nullptr;
char anchor_bytes[1];

// The forking thread's ID at the duplication, which is the owner that its own
// stream locks name in the new process, where it has another ID.
thread_local pid_t forking_tid = 0;

// One stream's lock in the new process: a lock of the forking thread now
// names the thread's new ID, and keeps its depth; a lock of any other thread
// is released, since that thread is gone. Free locks, locks of a process that
// never had a second thread, and locks that musl marked as orphaned by an
// exiting thread stay as they are (and pages that hold them clean).
void reset_stream(FILE *f, pid_t was, pid_t now) {
    musl_file *v = view(f);
    int owner = v->lock;
    if (owner <= 0 || owner == maybe_waiters) {
        return;
    }
    if ((owner & ~maybe_waiters) == was) {
        v->lock = now;
    } else {
        v->lockcount = 0;
        v->lock = 0;
    }
}

// Every assumption that reset_stream and the walk make, tried on streams of
// our own and on the standard ones, which nothing here locks.
bool streams_match_layout(FILE *first, FILE *second) {
    if (view(stdin)->fd != 0 || view(stdout)->fd != 1 || view(stderr)->fd != 2) {
        return false;
    }
    if (view(first)->fd != -1 || view(second)->next != first || view(first)->prev != second) {
        return false;
    }
    pid_t self = gettid();
    flockfile(first);
    flockfile(first);
    flockfile(second);
    bool ok = view(first)->lock == self && view(first)->lockcount == 2 &&
              view(second)->lock == self && view(second)->lockcount == 1 &&
              view(second)->next_locked == first && view(first)->prev_locked == second;
    funlockfile(second);
    funlockfile(first);
    funlockfile(first);
    return ok && view(first)->lock == 0 && view(first)->lockcount == 0 && view(second)->lock == 0 &&
           view(second)->lockcount == 0;
}

__attribute__((constructor)) void find_the_streams() {
    static char probe_bytes[1];
    FILE *first = fmemopen(anchor_bytes, sizeof anchor_bytes, "r");
    FILE *second = fmemopen(probe_bytes, sizeof probe_bytes, "r");
    bool ok = first != nullptr && second != nullptr && streams_match_layout(first, second);
    if (second != nullptr) {
        fclose(second);
    }
    if (ok) {
        anchor = first;
    } else if (first != nullptr) {
        fclose(first);
    }
}

// Before any duplication, by its own thread.
void note_forking_thread() {
    forking_tid = gettid();
}

}  // namespace

extern "C" {

// musl's fork has already made the surviving thread the only one in its
// thread list; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The new process has one thread, and musl's fork has freed the open-file
// list's lock, so the list holds still while it is walked.
void __fresetlockfiles(void) noexcept {
    if (anchor == nullptr) {
        return;
    }
    pid_t was = forking_tid;
    pid_t now = gettid();
    FILE *const standard[] = {stdin, stdout, stderr};
    for (FILE *f : standard) {
        reset_stream(f, was, now);
    }
    for (FILE *f = view(anchor)->prev; f != nullptr; f = view(f)->prev) {
        reset_stream(f, was, now);
    }
    for (FILE *f = view(anchor)->next; f != nullptr; f = view(f)->next) {
        reset_stream(f, was, now);
    }
}

// musl never unmaps an object: its dlclose only checks the handle.
bool __pthread_keep_code(const void * /*address*/) noexcept {
    return true;
}

}  // extern "C"

#ifdef PTFORK_INTERPOSE

namespace {

using fork_fn = pid_t (*)(void);
using atfork_fn = int (*)(void (*)(void), void (*)(void), void (*)(void));

fork_fn musl_fork = nullptr;

// The depth of our own forks on this thread; while it is above zero, the
// triple below leaves the walks to fork itself. musl's dynamic TLS is set up
// for every thread when the object is loaded, so reading it never allocates.
thread_local int our_forks = 0;

// Around a duplication that musl makes on its own. Nothing is kept between
// the phases: the parent and child walks start from the heads as they are
// after the duplication.
void c_library_prepare() {
    if (our_forks == 0) {
        note_forking_thread();
        atfork_heads heads;
        __pthread_fork_prepare(&heads);
    }
}

void c_library_parent() {
    if (our_forks == 0) {
        __pthread_fork_parent(nullptr);
    }
}

void c_library_child() {
    if (our_forks == 0) {
        __fresetlockfiles();
        __pthread_fork_child(nullptr);
    }
}

// musl itself answers to the reserved name "libc.so" whatever its file is
// called, and a handle's lookup searches only that object and its
// dependencies: this finds musl's functions even when this library was
// opened with dlopen, where RTLD_NEXT would find nothing. Runs at load, and
// once more from a fork made before that (by an earlier constructor).
void join_the_c_library() {
    void *libc = dlopen("libc.so", RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) {
        return;
    }
    auto found = reinterpret_cast<fork_fn>(dlsym(libc, "fork"));
    auto musl_atfork = reinterpret_cast<atfork_fn>(dlsym(libc, "pthread_atfork"));
    if (found == nullptr || musl_atfork == nullptr ||
        musl_atfork(c_library_prepare, c_library_parent, c_library_child) != 0) {
        return;
    }
    __atomic_store_n(&musl_fork, found, __ATOMIC_RELEASE);
}

__attribute__((constructor)) void join_at_load() {
    if (__atomic_load_n(&musl_fork, __ATOMIC_ACQUIRE) == nullptr) {
        join_the_c_library();
    }
}

}  // namespace

extern "C" {

// musl's fork takes its registry's lock, which holds our triple, from before
// it blocks signals until after it restores them; a signal handler that
// forked in those gaps would wait on that lock forever. So signals stay
// blocked for as long as musl's fork runs, but the ones a fault raises.
pid_t __fork(void) noexcept {
    fork_fn libc_fork = __atomic_load_n(&musl_fork, __ATOMIC_ACQUIRE);
    if (libc_fork == nullptr) {
        join_the_c_library();
        libc_fork = __atomic_load_n(&musl_fork, __ATOMIC_ACQUIRE);
        if (libc_fork == nullptr) {
            return _Fork();
        }
    }
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (int fault : faults) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    note_forking_thread();
    ++our_forks;
    pid_t pid = libc_fork();
    --our_forks;
    int cause = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = cause;
    return pid;
}

}  // extern "C"

#else

extern "C" {

// musl's own fork, from the libc.a the archive was built against. Its hook for
// musl's registry stays musl's empty default: our pthread_atfork takes the
// place of musl's, and with it the object that would define the hook.
pid_t __ptfork_musl_fork(void);

pid_t __fork(void) noexcept {
    note_forking_thread();
    return __ptfork_musl_fork();
}

}  // extern "C"

#endif  // PTFORK_INTERPOSE

#if defined(__i386__)
// i386 position-independent code calls this hidden name when the stack
// protector fires; musl's shared library does not export it.
extern "C" __attribute__((noreturn)) void __stack_chk_fail(void);
extern "C" __attribute__((visibility("hidden"), noreturn)) void __stack_chk_fail_local(void) {
    __stack_chk_fail();
}
#endif
