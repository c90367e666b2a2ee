// SPDX-License-Identifier: MIT
// Port for Linux with musl (checked on musl 1.2.3).
//
// The duplication is musl's own fork: it takes musl's allocator and internal
// locks (the open-file list's among them) around the kernel's duplication and
// rebuilds musl's thread list in the new process. Our handlers run outside
// it: prepare handlers before, parent and child handlers after. musl has no
// interface for the stream locks, which its fork leaves as they were, so the
// port resets them itself in the new process, through musl 1.2.3's FILE
// layout; it checks that layout once, at load or at the first registration
// before that, and does nothing where it finds another.
//
// Built into the shared library (PTFORK_INTERPOSE), the port reaches musl's
// fork and pthread_atfork in musl itself, since ours answer to their names,
// and records one triple of its own with musl, so that musl's own
// duplications (daemon, forkpty, wordexp, which call musl's fork inside musl)
// run this registry too: at load, or at the first fork or registration
// before that. In the static archive, musl's fork object is carried under the
// name __ptfork_musl_fork (see cmake/musl.cmake), which works with that musl
// only: a program linked with another refuses to start. musl's own
// duplications there call our fork directly, since a static link binds every
// call to fork to ours.

#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// --- Steps done once ------------------------------------------------------
//
// Each step that the port takes once in a process (the layout check; in the
// shared library, the triple in musl's registry) is taken by whichever thread
// needs it first: a constructor, a registration, a fork from an earlier
// constructor's thread or from a signal handler. Its word says where it
// stands:
//   step_absent  not taken, and nobody is taking it;
//   step_done    taken, whatever it found;
//   any other value  the thread ID of the thread taking it now.
// A thread takes a step with every signal held back, from the swap that names
// it to the store that says it is done, so that no signal handler on its
// thread meets its own claim. Any other thread that needs the step waits for
// the claimant, but only while that thread is alive: a new process has none
// of the old one's other threads, and takes over a claim of a gone thread.
constexpr int step_absent = 0;
constexpr int step_done = -1;

bool claimant_alive(int tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

void take_once(int *word, void (*step)()) {
    int saved_errno = errno;
    const int self = gettid();
    for (;;) {
        int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (seen == step_done) {
            break;
        }
        if (seen != step_absent && claimant_alive(seen)) {
            sched_yield();
            continue;
        }
        sigset_t saved;
        __pthread_hold_signals(&saved);
        bool mine = __atomic_compare_exchange_n(word, &seen, self, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE);
        if (mine) {
            step();
            __atomic_store_n(word, step_done, __ATOMIC_RELEASE);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (mine) {
            break;
        }
    }
    errno = saved_errno;
}

// In a new process, a claim is a gone thread's. Dropped at once where that is
// known, so that a thread made later under a recycled ID is never waited for.
// Nothing is written where there is none: a write would cost the new process
// a copy of the page.
void forget_a_gone_claim(int *word) {
    int seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (seen != step_absent && seen != step_done) {
        __atomic_store_n(word, step_absent, __ATOMIC_RELAXED);
    }
}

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
// thread has waited. It is -1 in a stream made while the process never had a
// second thread: musl's first pthread_create sets every listed stream's and
// the standard ones' to 0, and an flockfile does so for its own stream.
constexpr int maybe_waiters = 0x40000000;
constexpr int never_threaded = -1;

musl_file *view(FILE *f) {
    // Through void: a direct cast raises the alignment (-Wcast-align on Arm).
    // NOLINTNEXTLINE(bugprone-casting-through-void)
    return static_cast<musl_file *>(static_cast<void *>(f));
}

int lock_word(FILE *f) {
    return __atomic_load_n(&view(f)->lock, __ATOMIC_RELAXED);
}

// A stream of our own, opened at load and never closed nor locked. musl links
// every open stream but the three standard ones into one list, which has no
// public head; this stream is a member, so the new process walks the list
// from it in both directions. And since nothing but musl's first
// pthread_create ever writes its lock word, that word tells whether the
// process ever had a second thread. Null until the layout was checked, and
// for good when it did not match: then nothing is reset.
FILE *anchor = nullptr;
char anchor_bytes[1];

FILE *checked_anchor() {
    return __atomic_load_n(&anchor, __ATOMIC_ACQUIRE);
}

// Whether stream locks may name other threads than this one's line of
// forking threads: every process descended from one that ever had a second
// thread. Where that cannot be told, assume so.
bool ever_threaded() {
    FILE *a = checked_anchor();
    return a == nullptr || lock_word(a) != never_threaded;
}

// The forking thread's ID at the duplication, which is the owner that its own
// stream locks name in the new process, where it has another ID. Only a
// process that ever had a second thread needs it, and there the duplication
// holds signals back from before it is noted until the new process has read
// it, so no signal handler's fork can note another one in between. Written
// only when it changes: a write would cost the calling process a
// copy-on-write fault on each fork after the first.
thread_local pid_t forking_tid = 0;

void note_forking_thread(pid_t self) {
    if (forking_tid != self) {
        forking_tid = self;
    }
}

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

// Every assumption that reset_stream and the walk make about one stream,
// tried on streams of our own and on the standard ones, which nothing here
// locks. Nothing another thread does can change what it finds.
bool streams_match_layout(FILE *a, FILE *first, FILE *second) {
    if (view(stdin)->fd != 0 || view(stdout)->fd != 1 || view(stderr)->fd != 2) {
        return false;
    }
    if (view(a)->fd != -1 || (lock_word(a) != never_threaded && lock_word(a) != 0) ||
        view(first)->fd != -1 || view(second)->fd != -1) {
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

// musl puts a new stream at the head of its list. So a stream opened right
// after `a` stands right in front of it, unless another thread opened one in
// between; then both are opened afresh, until the two stand together. The
// links are only compared, never followed: another thread's stream may be
// closed meanwhile. A layout whose links lie elsewhere never shows the pair,
// and after that many tries the reset stays off.
constexpr int adjacency_tries = 10000;

FILE *open_anchor_on_the_list() {
    static char probe_bytes[1];
    for (int attempt = 0; attempt < adjacency_tries; ++attempt) {
        FILE *a = fmemopen(anchor_bytes, sizeof anchor_bytes, "r");
        FILE *next = a != nullptr ? fmemopen(probe_bytes, sizeof probe_bytes, "r") : nullptr;
        if (next == nullptr) {
            if (a != nullptr) {
                fclose(a);
            }
            return nullptr;
        }
        bool together =
            view(next)->next == a && __atomic_load_n(&view(a)->prev, __ATOMIC_RELAXED) == next;
        fclose(next);
        if (together) {
            return a;
        }
        fclose(a);
        sched_yield();
    }
    return nullptr;
}

void find_the_streams() {
    static char first_bytes[1];
    static char second_bytes[1];
    FILE *a = open_anchor_on_the_list();
    if (a == nullptr) {
        return;
    }
    FILE *first = fmemopen(first_bytes, sizeof first_bytes, "r");
    FILE *second = fmemopen(second_bytes, sizeof second_bytes, "r");
    bool ok = first != nullptr && second != nullptr && streams_match_layout(a, first, second);
    if (first != nullptr) {
        fclose(first);
    }
    if (second != nullptr) {
        fclose(second);
    }
    if (ok) {
        __atomic_store_n(&anchor, a, __ATOMIC_RELEASE);
    } else {
        fclose(a);
    }
}

// The layout check, at load or at the first registration before that, which
// may come from an earlier constructor. A fork never waits for it: until it
// is done the reset is off and signals are held back.
int streams_step = step_absent;

void check_the_streams() {
    take_once(&streams_step, find_the_streams);
}

__attribute__((constructor)) void check_the_streams_at_load() {
    check_the_streams();
}

}  // namespace

extern "C" {

// musl's fork has already made the surviving thread the only one in its
// thread list; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The new process has one thread, and musl's fork has freed the open-file
// list's lock, so the list holds still while it is walked.
void __fresetlockfiles(void) noexcept {
    FILE *a = checked_anchor();
    if (a == nullptr) {
        return;
    }
    pid_t was = lock_word(a) != never_threaded ? forking_tid : 0;
    pid_t now = gettid();
    FILE *const standard[] = {stdin, stdout, stderr};
    for (FILE *f : standard) {
        reset_stream(f, was, now);
    }
    for (FILE *f = view(a)->prev; f != nullptr; f = view(f)->prev) {
        reset_stream(f, was, now);
    }
    for (FILE *f = view(a)->next; f != nullptr; f = view(f)->next) {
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

namespace {

// Notes the forking thread where the new process will need it, before the
// duplication and once more in the new process right after it: a handler
// that musl's fork ran in between may have forked on its own.
using fork_fn = pid_t (*)(void);

// Drops, in a new process, the claims of threads that it does not have. A
// process that never had a second thread has none.
void forget_gone_claims();

pid_t duplicate_noting_the_thread(fork_fn duplicate) {
    if (!ever_threaded()) {
        return duplicate();
    }
    pid_t self = gettid();
    note_forking_thread(self);
    pid_t pid = duplicate();
    if (pid == 0) {
        note_forking_thread(self);
        forget_gone_claims();
    }
    return pid;
}

}  // namespace

#ifdef PTFORK_INTERPOSE

namespace {

using atfork_fn = int (*)(void (*)(void), void (*)(void), void (*)(void));

// musl's fork, once the triple is in musl's registry (or musl has no entry
// to put it in); found_fork_slot holds it from the lookup until then.
fork_fn musl_fork = nullptr;
fork_fn found_fork_slot = nullptr;
int join_step = step_absent;

// The depth of our own forks on this thread; while it is above zero, the
// triple below leaves the walks to fork itself. In a process that never had
// a second thread a plain word does, and costs no thread-local lookup. musl's
// dynamic TLS is set up for every thread when the object is loaded, so
// reading it never allocates; it cannot be initial-exec, which musl's dlopen
// refuses.
int our_forks_one_thread = 0;
thread_local int our_forks = 0;

// musl's fork runs its registry's child handlers after it has restored the
// signal mask. The new process must recover the registry before any signal
// handler there can start a thread that takes the lock (the recovery would
// take it from that thread), and, in a process that ever had a second
// thread, read the forking thread's ID before a handler there can fork and
// note its own. So signals stay held back, but those that a fault raises,
// from the end of the prepare phase until the new process has done both, or
// the calling process is back; they come back before the parent and child
// walks, so that a handler there may duplicate again. Nothing else is kept
// between the phases.
struct held_signals {
    bool held;
    sigset_t saved;
};
thread_local held_signals c_library_signals = {};

void hold_signals_for_the_c_library() {
    if (ever_threaded()) {
        note_forking_thread(gettid());
    }
    held_signals *s = &c_library_signals;
    __pthread_hold_signals(&s->saved);
    s->held = true;
}

void release_signals_for_the_c_library() {
    held_signals *s = &c_library_signals;
    if (s->held) {
        s->held = false;
        int cause = errno;
        pthread_sigmask(SIG_SETMASK, &s->saved, nullptr);
        errno = cause;
    }
}

// Around a duplication that musl makes on its own. The parent and child
// walks start from the heads as they are after the duplication. Inside our
// own fork in a process that never had a second thread, the triple returns
// after one plain load; the thread-local depth is read only past it. musl
// skips its registry's prepare handlers, and takes no lock, when its registry
// is empty as the duplication starts, but runs the parent and child handlers
// that it holds by then: a duplication that the triple joined halfway, whose
// prepare phase held no signals on this thread, runs none of its phases.
__attribute__((noinline)) void prepare_around_the_c_library() {
    if (our_forks != 0) {
        return;
    }
    atfork_heads heads;
    __pthread_fork_prepare(&heads);
    hold_signals_for_the_c_library();
}

__attribute__((noinline)) void parent_around_the_c_library() {
    if (our_forks != 0 || !c_library_signals.held) {
        return;
    }
    release_signals_for_the_c_library();
    __pthread_fork_parent(nullptr);
}

// Running here means the duplication copied the triple into this process's
// copy of musl's registry.
__attribute__((noinline)) void child_around_the_c_library() {
    if (__atomic_load_n(&join_step, __ATOMIC_RELAXED) != step_done) {
        __atomic_store_n(&join_step, step_done, __ATOMIC_RELAXED);
    }
    if (our_forks != 0) {
        return;
    }
    forget_a_gone_claim(&streams_step);
    if (!c_library_signals.held) {
        return;
    }
    __fresetlockfiles();
    __pthread_fork_recover();
    release_signals_for_the_c_library();
    __pthread_fork_child(nullptr);
}

void c_library_prepare() {
    if (our_forks_one_thread == 0) {
        prepare_around_the_c_library();
    }
}

void c_library_parent() {
    if (our_forks_one_thread == 0) {
        parent_around_the_c_library();
    }
}

void c_library_child() {
    if (our_forks_one_thread == 0) {
        child_around_the_c_library();
    }
}

// musl itself answers to the reserved name "libc.so" whatever its file is
// called, and a handle's lookup searches only that object and its
// dependencies: this finds musl's functions even when this library was
// opened with dlopen, where RTLD_NEXT would find nothing. Looked up before
// any claim, outside it: whoever gets here first stores the same values as
// any other thread.
atfork_fn musl_atfork = nullptr;
bool entries_found = false;

void find_c_library_entries() {
    if (__atomic_load_n(&entries_found, __ATOMIC_ACQUIRE)) {
        return;
    }
    void *libc = dlopen("libc.so", RTLD_LAZY | RTLD_NOLOAD);
    void *found_fork = libc != nullptr ? dlsym(libc, "fork") : nullptr;
    void *found_atfork = libc != nullptr ? dlsym(libc, "pthread_atfork") : nullptr;
    __atomic_store_n(&musl_atfork, reinterpret_cast<atfork_fn>(found_atfork), __ATOMIC_RELAXED);
    __atomic_store_n(&found_fork_slot, reinterpret_cast<fork_fn>(found_fork), __ATOMIC_RELAXED);
    __atomic_store_n(&entries_found, true, __ATOMIC_RELEASE);
}

// The triple goes to musl's registry once, and only then is musl's fork
// published for ours to call.
void join_the_c_library() {
    atfork_fn add = __atomic_load_n(&musl_atfork, __ATOMIC_RELAXED);
    if (add != nullptr) {
        add(c_library_prepare, c_library_parent, c_library_child);
    }
    __atomic_store_n(&musl_fork, __atomic_load_n(&found_fork_slot, __ATOMIC_RELAXED),
                     __ATOMIC_RELEASE);
}

void join_once() {
    find_c_library_entries();
    take_once(&join_step, join_the_c_library);
}

__attribute__((constructor)) void join_at_load() {
    join_once();
}

__attribute__((noinline)) pid_t fork_on_this_thread(fork_fn libc_fork) {
    int *depth = &our_forks;
    ++*depth;
    pid_t pid = duplicate_noting_the_thread(libc_fork);
    --*depth;
    return pid;
}

// A fork made before the constructors above ran (from an earlier one).
__attribute__((noinline)) pid_t fork_before_joining() {
    join_once();
    fork_fn libc_fork = __atomic_load_n(&musl_fork, __ATOMIC_ACQUIRE);
    return libc_fork != nullptr ? fork_on_this_thread(libc_fork) : _Fork();
}

// In a new process of our fork, musl's child phase has run, and with it the
// triple's child callback if the triple was copied: a claim left is a gone
// thread's, from a duplication that did not copy it.
void forget_gone_claims() {
    forget_a_gone_claim(&join_step);
    forget_a_gone_claim(&streams_step);
}

}  // namespace

extern "C" {

// Where the process may have other threads, fork holds signals back around
// this call: musl's fork takes its registry's lock, which holds our triple,
// before it blocks signals itself and releases it after it restores them,
// and a signal handler that forked in those gaps would wait on that lock
// forever.
pid_t __fork(void) noexcept {
    fork_fn libc_fork = __atomic_load_n(&musl_fork, __ATOMIC_ACQUIRE);
    if (libc_fork == nullptr) [[unlikely]] {
        return fork_before_joining();
    }
    if (ever_threaded()) {
        return fork_on_this_thread(libc_fork);
    }
    ++our_forks_one_thread;
    pid_t pid = libc_fork();
    --our_forks_one_thread;
    return pid;
}

// The triple joins musl's registry before the first handler is kept, and so
// before the first node is linked: a duplication that musl makes right after
// a registration (an earlier constructor's wordexp) runs it. musl never
// unmaps an object (its dlclose only checks the handle), so nothing else is
// kept.
bool __pthread_keep_code(const void * /*address*/) noexcept {
    if (__atomic_load_n(&join_step, __ATOMIC_ACQUIRE) != step_done ||
        __atomic_load_n(&streams_step, __ATOMIC_ACQUIRE) != step_done) [[unlikely]] {
        join_once();
        check_the_streams();
    }
    return true;
}

}  // extern "C"

#else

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
// every fork after the first.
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
    __atomic_store_n(&musl_checked, 1, __ATOMIC_RELAXED);
}

__attribute__((constructor(101))) void check_the_musl_at_load() {
    check_the_musl();
}

void forget_gone_claims() {
    forget_a_gone_claim(&streams_step);
}

}  // namespace

extern "C" {

pid_t __fork(void) noexcept {
    if (__atomic_load_n(&musl_checked, __ATOMIC_RELAXED) == 0) [[unlikely]] {
        check_the_musl();
    }
    return duplicate_noting_the_thread(__ptfork_musl_fork);
}

// A static program never unmaps code, so nothing is kept; the layout check
// is due still when an earlier constructor registers.
bool __pthread_keep_code(const void * /*address*/) noexcept {
    if (__atomic_load_n(&streams_step, __ATOMIC_ACQUIRE) != step_done) [[unlikely]] {
        check_the_streams();
    }
    return true;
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
