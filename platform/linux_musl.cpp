// SPDX-License-Identifier: MIT
// Port for Linux with musl (checked on musl 1.2.3).
//
// The duplication is musl's own fork: it takes musl's allocator and internal
// locks (the open-file list's among them) around the kernel's duplication and
// rebuilds musl's thread list in the new process. Our handlers run outside
// it: prepare handlers before, parent and child handlers after. musl has no
// interface for the stream locks, which its fork leaves as they were, so the
// port resets them itself in the new process, through musl 1.2.3's FILE
// layout; it checks that layout once (the shared library at load or at the
// first registration before that, the static archive at the first fork), and
// does nothing where it finds another.
//
// The static archive reaches musl's fork through linux_musl_archive.cpp; the
// shared library, which also records a triple of its own with musl so that
// musl's own duplications run this registry, through linux_musl_takeover.cpp.

#include "platform/linux_musl.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/primitives.h"

namespace {

bool claimant_alive(int tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

void claim_and_take(int *word, void (*step)()) {
    const int self = gettid();
    for (;;) {
        int seen = load_acquire(word);
        if (seen == step_done) {
            break;
        }
        if (seen != step_absent && claimant_alive(seen)) {
            sched_yield();
            continue;
        }
        sigset_t saved;
        __pthread_hold_signals(&saved);
        bool mine = cas_acq_rel(word, &seen, self);
        if (mine) {
            step();
            store_release(word, step_done);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (mine) {
            break;
        }
    }
}

}  // namespace

void take_once(int *word, void (*step)()) {
    keeping_errno([=] { claim_and_take(word, step); });
}

void forget_a_gone_claim(int *word) {
    int seen = load_relaxed(word);
    if (seen != step_absent && seen != step_done) {
        store_relaxed(word, step_absent);
    }
}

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
    return load_relaxed(&view(f)->lock);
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
    return load_acquire(&anchor);
}

}  // namespace

bool ever_threaded() {
    FILE *a = checked_anchor();
    return a == nullptr || lock_word(a) != never_threaded;
}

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

// Every assumption that reset_stream and the walk make about one stream,
// tried on streams of our own and on the standard ones, which nothing here
// locks. Nothing another thread does can change what it finds.
bool streams_match_layout(FILE *a, FILE *first, FILE *second) {
    for (int fd = 0; fd < 3; ++fd) {
        FILE *f = standard_stream(fd);
        if (f != nullptr && view(f)->fd != fd) {
            return false;
        }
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
        bool together = view(next)->next == a && load_relaxed(&view(a)->prev) == next;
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
        store_release(&anchor, a);
    } else {
        fclose(a);
    }
}

}  // namespace

int streams_step = step_absent;

void check_the_streams() {
    take_once(&streams_step, find_the_streams);
}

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
    for (int fd = 0; fd < 3; ++fd) {
        FILE *f = standard_stream(fd);
        if (f != nullptr) {
            reset_stream(f, was, now);
        }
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
    check_the_streams_before_forking();
    return ever_threaded();
}

// musl's fork holds back every signal of the application's while it takes
// its own locks, so holding them from a little earlier makes no wait longer
// that could not already be.
bool __pthread_hold_across_fork(void) noexcept {
    return true;
}

}  // extern "C"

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

#if defined(__i386__)
// i386 position-independent code calls this hidden name when the stack
// protector fires; musl's shared library does not export it.
extern "C" __attribute__((noreturn)) void __stack_chk_fail(void);
extern "C" __attribute__((visibility("hidden"), noreturn)) void __stack_chk_fail_local(void) {
    __stack_chk_fail();
}
#endif
