// SPDX-License-Identifier: MIT
// The GNU C library port in the shared library, which also makes this
// registry the process's only one:
//   - it takes over the C library's registration entry, __register_atfork,
//     which every binary's start-up files call for pthread_atfork, so code
//     built without this library records here too;
//   - before the first handler is recorded, it records one triple of its own
//     with the C library, which runs this registry around every duplication
//     that the C library makes on a program's behalf (daemon, forkpty, ...)
//     and stays out of the way when the duplication is our fork's own
//     (takeover.h);
//   - it exports our names under the C library's version names too, so that a
//     preload binds programs linked against the C library.

#include <dlfcn.h>
#include <errno.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/primitives.h"
#include "platform/takeover.h"

// The C library's version names for fork and __register_atfork differ per
// architecture; the build names them, as the export map must name the same.
#if !defined(PTFORK_LIBC_BASE) || !defined(PTFORK_LIBC_FINALIZE) || !defined(PTFORK_LIBC_ATFORK)
#error "the build defines PTFORK_LIBC_BASE, PTFORK_LIBC_FINALIZE and PTFORK_LIBC_ATFORK"
#endif

extern "C" {
// The C library's fork, reached through its own version: our fork answers to
// its plain name.
pid_t c_library_fork(void) noexcept;
__asm__(".symver c_library_fork, __fork@" PTFORK_LIBC_BASE);

// The unit's fork, which the build renames in this library so that the
// exported fork below can decide first whether there is anything to do.
pid_t ptfork_whole_fork(void) noexcept;

void ptfork_cxa_finalize(void *dso_handle) noexcept;
}

namespace {

// Whether this thread is recording the triple (see record_the_triple).
PTFORK_THREAD_LOCAL bool claiming = false;

// --- The triple in the C library's registry ---------------------------------
//
// Before this library records its first handler, it records one triple of
// its own with the C library, which then runs this registry around the
// duplications that the C library makes on its own (daemon, forkpty, ...).
// Until then a fork with one thread is the C library's alone.
//
// `triple` says where that stands in this process:
//   triple_absent    not recorded, and nobody is recording it;
//   triple_recorded  in the C library's registry;
//   any other value  the thread ID of the thread recording it now.
// A signal handler on the thread that records it goes on without waiting for
// its own claim, and one that forks there takes the C library's bare
// duplication, since the C library's fork would wait for the registry lock
// that the C library's entry holds; where the process has one thread, the
// claimant simply holds signals back, from the swap that names it to the
// store that says it is done. Any other thread that needs
// the triple waits for the claimant, but only while that thread is alive:
// a new process has none of the old one's other threads. The new process
// knows exactly whether the duplication copied the triple into the C
// library's registry there, since the C library's fork holds that registry's
// lock over the duplication whenever another thread could be recording: the
// triple's child callback then runs in the new process if and only if it
// was copied, and says so (c_library_child). A claim that it does not
// overwrite is a gone thread's: our fork drops it at once in the new process
// (forget_a_gone_claim), and a registration after one of the C library's
// own duplications finds its claimant gone and takes it over.
constexpr int triple_absent = 0;
constexpr int triple_recorded = -1;
int triple = triple_absent;

using register_fn = int (*)(void (*)(), void (*)(), void (*)(), void *);
using finalize_fn = void (*)(void *);

// The C library's entries, looked up in the C library itself, since ours now
// answer to their names. Looked up before any claim, outside it: the lookup
// takes the dynamic loader's lock, which a thread loading a plugin holds
// while the plugin's constructor registers and waits for the claimant.
register_fn c_library_register = nullptr;
finalize_fn c_library_finalize = nullptr;
// Whether objects call our __cxa_finalize when they are finalized (see
// ptfork_cxa_finalize), which is when the process's lookup order finds it
// before the C library's: wherever this library is loaded at start-up ahead
// of the C library. Set with the entries.
bool finalize_is_ours = false;
bool entries_found = false;

void find_c_library_entries() {
    if (load_acquire(&entries_found)) {
        return;
    }
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    void *reg = dlvsym(libc, "__register_atfork", PTFORK_LIBC_ATFORK);
    void *fin = dlvsym(libc, "__cxa_finalize", PTFORK_LIBC_FINALIZE);
    void *first = dlvsym(RTLD_DEFAULT, "__cxa_finalize", PTFORK_LIBC_FINALIZE);
    // Whoever gets here first stores the same values as any other thread.
    store_relaxed(&c_library_register, reinterpret_cast<register_fn>(reg));
    store_relaxed(&c_library_finalize, reinterpret_cast<finalize_fn>(fin));
    store_relaxed(&finalize_is_ours, first == reinterpret_cast<void *>(&ptfork_cxa_finalize));
    store_release(&entries_found, true);
}

// Around a duplication that the C library makes on its own, the triple runs
// our three phases (takeover.h), with signals open as the C library leaves
// them (__pthread_hold_across_fork).
void c_library_prepare() {
    takeover_prepare();
}

void c_library_parent() {
    takeover_parent();
}

// Running here means the duplication copied the triple into this process's
// C library registry. Nothing is written when that was known already: a
// write would cost the new process a copy of the page.
void c_library_child() {
    if (load_relaxed(&triple) != triple_recorded) {
        store_relaxed(&triple, triple_recorded);
    }
    takeover_child();
}

void claim_and_record_the_triple() {
    find_c_library_entries();
    const int self = gettid();
    for (;;) {
        int seen = load_acquire(&triple);
        if (seen == triple_recorded || claiming) {
            break;
        }
        if (seen != triple_absent && takeover_claimant_alive(seen)) {
            sched_yield();
            continue;
        }
        // The C library's entry takes its registry's lock, which another
        // thread's fork holds while it waits for the allocator's locks: with
        // another thread about, signals stay open, so that this thread can
        // answer one that a holder of those locks waits for, and a handler
        // here that forks takes the bare duplication (see __fork).
        bool hold = __libc_single_threaded != 0;
        sigset_t saved;
        if (hold) {
            __pthread_hold_signals(&saved);
        }
        claiming = true;
        bool mine = cas_acq_rel(&triple, &seen, self);
        if (mine) {
            register_fn reg = load_relaxed(&c_library_register);
            if (reg != nullptr) {
                reg(c_library_prepare, c_library_parent, c_library_child, nullptr);
            }
            store_release(&triple, triple_recorded);
        }
        claiming = false;
        if (hold) {
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        }
        if (mine) {
            break;
        }
    }
}

// Returns once the triple is in the C library's registry (or the C library
// has no entry to record it with).
void record_the_triple() {
    keeping_errno(claim_and_record_the_triple);
}

// In a new process that our fork made: the C library's child phase has run,
// and with it the triple's child callback if the triple was copied. A claim
// left is a gone thread's, from a duplication that did not copy the triple.
// A claim of this thread's own is a signal handler's fork inside the claim,
// which the interrupted call finishes.
void forget_a_gone_claim() {
    int seen = load_relaxed(&triple);
    if (seen != triple_absent && seen != triple_recorded && !claiming) {
        store_relaxed(&triple, triple_absent);
    }
}

// --- Objects known to stay ----------------------------------------------------
//
// The address ranges of the main program and of the objects kept, which are
// never unmapped, so that a registration from them finds that out without
// asking the dynamic loader. A slot is written once: its start, then its end
// with a release store, which publishes it; a slot that is being written, or
// was never written, has no end yet and holds nothing. It is never rewritten,
// so a reader never sees half of one range and half of another. An object
// that was taken as kept but is unloaded all the same (one that registered
// from its own destructor while dlclose unloaded it) loses its end in
// ptfork_cxa_finalize, before it is unmapped, so that another object mapped
// later at its addresses is never taken for it. Where objects do not call
// that wrapper, no object but the main program gets a slot.
struct kept_range {
    const char *start;
    const char *end;
};

constexpr unsigned kept_capacity = 64;
kept_range kept_ranges[kept_capacity];
unsigned kept_used = 0;  // slots handed out, some perhaps still being written; never above capacity

inline __attribute__((always_inline)) bool in_range(const kept_range *r, const char *code) {
    return code < load_acquire(&r->end) && code >= r->start;
}

// The slot that holds `code`, or null.
inline __attribute__((always_inline)) const kept_range *known_range(const char *code) {
    const kept_range *last = kept_ranges + load_acquire(&kept_used);
    for (const kept_range *r = kept_ranges; r < last; ++r) {
        if (in_range(r, code)) {
            return r;
        }
    }
    return nullptr;
}

inline __attribute__((always_inline)) bool known_kept(const char *code) {
    return known_range(code) != nullptr;
}

// Once the slots are all used, objects are still kept, only asked about every
// time.
void enter_kept(const void *start, const void *end) {
    unsigned slot = load_relaxed(&kept_used);
    do {
        if (slot == kept_capacity) {
            return;
        }
    } while (!cas_acq_rel(&kept_used, &slot, slot + 1));
    kept_range &r = kept_ranges[slot];
    r.start = static_cast<const char *>(start);
    store_release(&r.end, static_cast<const char *>(end));
}

void mark_gone(const void *start, const void *end) {
    const auto *from = static_cast<const char *>(start);
    const auto *to = static_cast<const char *>(end);
    unsigned used = load_acquire(&kept_used);
    for (unsigned i = 0; i < used; ++i) {
        kept_range &r = kept_ranges[i];
        const char *r_end = load_acquire(&r.end);
        if (r_end != nullptr && r.start < to && from < r_end) {
            store_release(&r.end, static_cast<const char *>(nullptr));
        }
    }
}

// An object is made permanent by opening it once more with RTLD_NODELETE; the
// handle is never closed. The main program and code in no object need
// nothing. An object that dlclose is already unloading (a registration from
// its destructor) opens all the same, but is unloaded anyway.
__attribute__((noinline)) bool keep_object(const void *address) {
    dl_find_object found{};
    if (_dl_find_object(const_cast<void *>(address), &found) != 0) {
        return true;
    }
    link_map *map = found.dlfo_link_map;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        if (dlopen(map->l_name, RTLD_NOLOAD | RTLD_NODELETE | RTLD_LAZY) == nullptr) {
            return false;
        }
        if (!load_relaxed(&finalize_is_ours)) {
            return true;
        }
    }
    if (!known_kept(static_cast<const char *>(address))) {
        enter_kept(found.dlfo_map_start, found.dlfo_map_end);
    }
    return true;
}

// A registration's handlers are mostly in one object: the slot that held
// the one before is tried first.
inline __attribute__((always_inline)) bool keep(const void *address, const kept_range **seen) {
    const auto *code = static_cast<const char *>(address);
    if (code == nullptr || (*seen != nullptr && in_range(*seen, code))) {
        return true;
    }
    *seen = known_range(code);
    return *seen != nullptr || keep_object(address);
}

inline __attribute__((always_inline)) bool keep_all(const void *prepare, const void *parent,
                                                    const void *child) {
    const kept_range *seen = nullptr;
    return keep(prepare, &seen) && keep(parent, &seen) && keep(child, &seen);
}

// Out of line, so that the common path of __pthread_keep_code calls nothing.
__attribute__((noinline, cold)) bool record_the_triple_and_keep(const void *prepare,
                                                                const void *parent,
                                                                const void *child) {
    record_the_triple();
    return keep_all(prepare, parent, child);
}

}  // namespace

extern "C" {

// The triple goes to the C library before the first handler is kept, and so
// before the first node is linked.
bool __pthread_keep_code(const void *prepare, const void *parent, const void *child) noexcept {
    if (load_acquire(&triple) != triple_recorded) [[unlikely]] {
        return record_the_triple_and_keep(prepare, parent, child);
    }
    return keep_all(prepare, parent, child);
}

// The triple may be recorded by another thread at any moment before the C
// library runs its prepare handlers, even after fork has read empty lists:
// so fork always says that the next duplication is its own, and the triple
// then leaves it alone. A level that a handler left by a non-local jump is
// dropped here.
//
// A signal handler that forks while this thread records the triple, in a
// threaded process, would wait for the C library's registry lock that this
// thread holds: it gets the C library's bare duplication, which runs none of
// the C library's handlers and takes none of its locks, as a fork from a
// signal handler in the C library's registration entry cannot anyway.
pid_t __fork(void) noexcept {
    if (claiming && __libc_single_threaded == 0) [[unlikely]] {
        return _Fork();
    }
    takeover_levels *t = this_thread(takeover_thread_levels);
    unsigned depth = takeover_own_fork_begins(t);
    pid_t pid = c_library_fork();
    takeover_own_fork_ends(t, depth);
    if (pid == 0) {
        forget_a_gone_claim();
    }
    return pid;
}

// Every object's destructors end by calling __cxa_finalize for it, once its
// own destructors have run, when dlclose unloads it or the process exits. An
// object that was kept never gets here before the exit. One that could not be
// kept, because it recorded handlers from its destructors, while dlclose was
// already unloading it, goes away next: its handlers are forgotten, as the C
// library withdraws those in its own registry at this point, and its
// addresses are no longer taken for kept.
void ptfork_cxa_finalize(void *dso_handle) noexcept {
    find_c_library_entries();
    finalize_fn finalize = load_relaxed(&c_library_finalize);
    if (finalize != nullptr) {
        finalize(dso_handle);
    }
    dl_find_object found{};
    if (dso_handle != nullptr && _dl_find_object(dso_handle, &found) == 0) {
        mark_gone(found.dlfo_map_start, found.dlfo_map_end);
        __pthread_forget_code(found.dlfo_map_start, found.dlfo_map_end);
    }
}
__asm__(".symver ptfork_cxa_finalize, __cxa_finalize@@" PTFORK_LIBC_FINALIZE);

// The C library's registration entry, taken over. The object handle is not
// needed: nodes are never withdrawn, and pthread_atfork keeps the code.
int ptfork_register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                           void * /*dso_handle*/) noexcept {
    return __pthread_register(prepare, parent, child);
}
__asm__(".symver ptfork_register_atfork, __register_atfork@@" PTFORK_LIBC_ATFORK);

// fork under both of its names: ours (PTFORK_1, for code linked with this
// library) and the C library's (for programs linked against the C library to
// find when this library is preloaded). With nothing recorded and one thread
// there is nothing to run, to block or to recover, so fork is the C
// library's alone, reached by a tail call: after the duplication neither
// process runs a line of this library, nor writes to its data or deeper into
// the stack than the C library's fork would.
pid_t ptfork_fork_as_libc(void) noexcept {
    if (__libc_single_threaded != 0 && load_acquire(&triple) == triple_absent) {
        return c_library_fork();
    }
    return ptfork_whole_fork();
}
__asm__(".symver ptfork_fork_as_libc, fork@" PTFORK_LIBC_BASE);
__asm__(".symver ptfork_fork_as_libc, fork@@PTFORK_1");

int ptfork_atfork_as_libc(void (*prepare)(void), void (*parent)(void),
                          void (*child)(void)) noexcept {
    return __pthread_register(prepare, parent, child);
}
__asm__(".symver ptfork_atfork_as_libc, pthread_atfork@" PTFORK_LIBC_BASE);

}  // extern "C"
