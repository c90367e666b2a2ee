// SPDX-License-Identifier: MIT
// The musl port in the shared library, which meets whichever musl the program
// runs on. It reaches musl's fork and pthread_atfork in musl itself, since
// ours answer to their names, and records one triple of its own with musl,
// so that musl's own duplications (daemon, forkpty, wordexp, which call
// musl's fork inside musl) run this registry too (takeover.h): at load, or at
// the first fork or registration before that. And it checks musl's FILE
// layout once, on streams of its own, one of which it keeps on musl's
// open-file list, whose head it cannot reach.

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/linux_musl.h"
#include "platform/platform.h"
#include "platform/primitives.h"
#include "platform/takeover.h"

namespace {

// Each step that the port takes once in a process (the triple in musl's
// registry, the layout check) is taken by whichever thread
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

void claim_and_take(int *word, void (*step)()) {
    const int self = gettid();
    for (;;) {
        int seen = load_acquire(word);
        if (seen == step_done) {
            break;
        }
        if (seen != step_absent && takeover_claimant_alive(seen)) {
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

void take_once(int *word, void (*step)()) {
    keeping_errno([=] { claim_and_take(word, step); });
}

// In a new process, a claim is a gone thread's. Dropped at once where that is
// known, so that a thread made later under a recycled ID is never waited for.
// Nothing is written where there is none: a write would cost the new process
// a copy of the page.
void forget_a_gone_claim(int *word) {
    int seen = load_relaxed(word);
    if (seen != step_absent && seen != step_done) {
        store_relaxed(word, step_absent);
    }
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

int streams_step = step_absent;

void check_the_streams() {
    take_once(&streams_step, find_the_streams);
}

using atfork_fn = int (*)(void (*)(void), void (*)(void), void (*)(void));

// musl's fork, once the triple is in musl's registry (or musl has no entry
// to put it in); found_fork_slot holds it from the lookup until then.
fork_fn musl_fork = nullptr;
fork_fn found_fork_slot = nullptr;
int join_step = step_absent;

// Around a duplication that musl makes on its own (takeover.h). musl's fork
// runs its registry's child handlers after it has restored the signal mask.
// The new process must recover the registry before any signal handler there
// can start a thread that takes the lock (the recovery would take it from
// that thread), and, in a process that ever had a second thread, read the
// forking thread's ID before a handler there can fork and note its own. So
// signals stay held back (__pthread_hold_across_fork), but those that a fault
// raises, from the end of the prepare phase until the new process has done
// both, or the calling process is back. Our own fork's duplications are told
// from musl's by the thread-local levels of takeover.h, with one thread or
// many: they are written after the duplication on the page that the unit's own
// record of the duplication is written on, where a plain word would cost
// each process a page of this library's data.
void c_library_prepare() {
    if (takeover_prepare() && ever_threaded()) {
        note_forking_thread(gettid());
    }
}

void c_library_parent() {
    takeover_parent();
}

// Running here means the duplication copied the triple into this process's
// copy of musl's registry.
void c_library_child() {
    if (load_relaxed(&join_step) != step_done) {
        store_relaxed(&join_step, step_done);
    }
    forget_a_gone_claim(&streams_step);
    takeover_child();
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
    if (load_acquire(&entries_found)) {
        return;
    }
    void *libc = dlopen("libc.so", RTLD_LAZY | RTLD_NOLOAD);
    void *found_fork = libc != nullptr ? dlsym(libc, "fork") : nullptr;
    void *found_atfork = libc != nullptr ? dlsym(libc, "pthread_atfork") : nullptr;
    store_relaxed(&musl_atfork, reinterpret_cast<atfork_fn>(found_atfork));
    store_relaxed(&found_fork_slot, reinterpret_cast<fork_fn>(found_fork));
    store_release(&entries_found, true);
}

// The triple goes to musl's registry once, and only then is musl's fork
// published for ours to call.
void join_the_c_library() {
    atfork_fn add = load_relaxed(&musl_atfork);
    if (add != nullptr) {
        add(c_library_prepare, c_library_parent, c_library_child);
    }
    store_release(&musl_fork, load_relaxed(&found_fork_slot));
}

void join_once() {
    find_c_library_entries();
    take_once(&join_step, join_the_c_library);
}

__attribute__((constructor)) void join_at_load() {
    join_once();
}

__attribute__((constructor)) void check_the_streams_at_load() {
    check_the_streams();
}

__attribute__((always_inline)) inline pid_t fork_on_this_thread(fork_fn libc_fork) {
    takeover_levels *t = this_thread(takeover_thread_levels);
    unsigned depth = takeover_own_fork_begins(t);
    pid_t pid = duplicate_noting_the_thread(libc_fork);
    takeover_own_fork_ends(t, depth);
    return pid;
}

// A fork made before the constructors above ran (from an earlier one).
__attribute__((noinline)) pid_t fork_before_joining() {
    join_once();
    fork_fn libc_fork = load_acquire(&musl_fork);
    return libc_fork != nullptr ? fork_on_this_thread(libc_fork) : _Fork();
}

}  // namespace

// Until the layout is checked (a fork from an earlier constructor that
// recorded no handler, or while another thread checks), and for good when it
// did not match, the reset is off and signals are held back around every
// fork.
bool ever_threaded() {
    FILE *a = checked_anchor();
    return a == nullptr || lock_word(a) != never_threaded;
}

bool open_file_list(FILE **member) {
    FILE *a = checked_anchor();
    *member = a;
    return a != nullptr;
}

FILE *standard_stream(int fd) {
    return fd == 0 ? stdin : fd == 1 ? stdout : stderr;
}

// In a new process of our fork, musl's child phase has run, and with it the
// triple's child callback if the triple was copied: a claim left is a gone
// thread's, from a duplication that did not copy it.
void forget_gone_claims() {
    forget_a_gone_claim(&join_step);
    forget_a_gone_claim(&streams_step);
}

extern "C" {

// Where the process may have other threads, fork holds signals back around
// this call: musl's fork takes its registry's lock, which holds our triple,
// before it blocks signals itself and releases it after it restores them,
// and a signal handler that forked in those gaps would wait on that lock
// forever.
pid_t __fork(void) noexcept {
    fork_fn libc_fork = load_acquire(&musl_fork);
    if (libc_fork == nullptr) [[unlikely]] {
        return fork_before_joining();
    }
    return fork_on_this_thread(libc_fork);
}

// The triple joins musl's registry before the first handler is kept, and so
// before the first node is linked: a duplication that musl makes right after
// a registration (an earlier constructor's wordexp) runs it. musl never
// unmaps an object (its dlclose only checks the handle), so nothing else is
// kept.
bool __pthread_keep_code(const void * /*prepare*/, const void * /*parent*/,
                         const void * /*child*/) noexcept {
    if (load_acquire(&join_step) != step_done || load_acquire(&streams_step) != step_done)
        [[unlikely]] {
        join_once();
        check_the_streams();
    }
    return true;
}

}  // extern "C"
