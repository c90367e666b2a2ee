// SPDX-License-Identifier: MIT
// The musl port in the shared library: it reaches musl's fork and
// pthread_atfork in musl itself, since ours answer to their names, and
// records one triple of its own with musl, so that musl's own duplications
// (daemon, forkpty, wordexp, which call musl's fork inside musl) run this
// registry too (takeover.h): at load, or at the first fork or registration
// before that.

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/linux_musl.h"
#include "platform/platform.h"
#include "platform/primitives.h"
#include "platform/takeover.h"

namespace {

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

__attribute__((noinline)) pid_t fork_on_this_thread(fork_fn libc_fork) {
    unsigned depth = takeover_own_fork_begins();
    pid_t pid = duplicate_noting_the_thread(libc_fork);
    takeover_own_fork_ends(depth);
    return pid;
}

// A fork made before the constructors above ran (from an earlier one).
__attribute__((noinline)) pid_t fork_before_joining() {
    join_once();
    fork_fn libc_fork = load_acquire(&musl_fork);
    return libc_fork != nullptr ? fork_on_this_thread(libc_fork) : _Fork();
}

}  // namespace

// Checked at load already.
void check_the_streams_before_forking() {}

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
