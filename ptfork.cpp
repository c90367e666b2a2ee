// SPDX-License-Identifier: MIT
// Fork handlers for threaded programs: the registry behind pthread_atfork and
// the fork that runs it. Registrations take one lock; fork takes none, and no
// lock is held while a handler, the allocator or the duplication runs, so a
// handler may itself call pthread_atfork or fork. The lock is told once, next
// to it.

#include "ptfork.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/primitives.h"
#include "platform/probes.h"

struct atfork_node {
    void (*handler)();
    atfork_node *next;
};
static_assert(sizeof(atfork_node) == 2 * sizeof(void *), "a node is two pointer words");

using atfork_handler = void (*)();

// One block per registration, whichever handlers are absent; never freed.
struct atfork_registration {
    atfork_node prepare;
    atfork_node parent;
    atfork_node child;
};

// A registration in progress, on its thread's stack, so that a new process
// that caught it can finish it. `outer` is one that a signal handler on the
// same thread interrupted to make this one.
struct atfork_pending {
    atfork_registration *block;
    atfork_handler prepare;
    atfork_handler parent;
    atfork_handler child;
    const atfork_pending *outer;
};

namespace {

// A list: its head is the next field of `anchor`, a node of its own that no
// walk reaches, so that an append always starts from a node: the one the
// list's last append linked, or the anchor while there is none. Lists only
// grow and nodes never move, so the end is always behind it; a list whose
// insertions are all at the front keeps `newest` at its anchor. Written
// under the lock.
struct atfork_list {
    atfork_node anchor;
    atfork_node *newest;
};

// The registry lock. Registrations take it for their three insertions, and
// nothing else does: fork walks the lists without it.
//
//   word           written by                                    ordering
//   owner          a taker: 0 to its pthread_self(), by a swap   acquire; seq_cst once counted
//                  the holder, releasing: back to 0              seq_cst
//                  a new process's recovery: gone holder to own  acquire
//   waiters        a waiter: +1 before its first sleep           seq_cst
//                  the same waiter, holding the lock: -1         relaxed
//   wake_sequence  a release that took `contended` back: +1,     seq_cst
//                  then it wakes one sleeper on it (futex)
//   contended      a waiter: 1 before each last try              seq_cst
//                  a release that finds it set: swap to 0        seq_cst
//                  the recovery: 1 where anyone was counted      relaxed
//
// Invariant: a thread asleep on wake_sequence, having read it as s, finds
// `contended` set, or wake_sequence past s, or a release between the two
// steps that take the one and advance the other; so no wakeup is lost.
//
//   take:    swap owner from 0 to self; else try again at growing pauses, then count in waiters
//   sleep:   read wake_sequence, set contended, swap once more, sleep unless wake_sequence moved
//   release: store 0 in owner; if contended, swap it to 0 and, if this did, advance and wake one
//
// A signal handler on the holder's thread finds its own thread named and goes
// on without waiting; one that forks passes the interrupted registration over
// (atfork_heads::skip). A new process takes the lock over from a gone holder
// and releases it, marked where anyone was counted (pthread_recover_registry).
// tests/model/registry_lock.pml checks the protocol; docs/design.md (The
// registry lock, The new process) argues it.
struct atfork_lock {
    pthread_t owner;
    unsigned waiters;
    unsigned wake_sequence;
    unsigned contended;
};

// On a cache line of its own: waiters that try again read it while the
// holder writes the lists.
alignas(64) atfork_lock pthread_atfork_lock = {0, 0, 0, 0};
constinit atfork_list pthread_atfork_prepare = {{nullptr, nullptr},
                                                &pthread_atfork_prepare.anchor};  // newest first
constinit atfork_list pthread_atfork_parent = {{nullptr, nullptr},
                                               &pthread_atfork_parent.anchor};  // oldest first
constinit atfork_list pthread_atfork_child = {{nullptr, nullptr},
                                              &pthread_atfork_child.anchor};  // oldest first
// The holder's innermost registration in progress; written only by the holder.
const atfork_pending *pthread_atfork_pending = nullptr;

// The duplications in flight on this thread, from just before the C
// library's fork until it is back in this process, or until the new process
// has recovered. A signal handler may run anywhere in between, on either
// side, and only this thread's ID tells the sides apart: the kernel gives
// its copy in each new process another one, and the C libraries keep it
// there before any handler can run (musl without a system call). `from` is
// the thread's ID in the process that the outermost of them duplicates, even
// one with a single thread: a handler there may fork, and start a thread in
// its new process, which the duplication then copies from. `recovered_in` is
// the thread's ID in the last process recovered from this thread, by it or by
// a handler on it, while the outermost duplication was in flight: a process
// is recovered once, since a second time the lock might name a live thread,
// and a copy of a recovered process made later is a process of its own. It
// is cleared as each outermost duplication begins: a process made later may
// get the ID of an ancestor that recovered and is gone.
// `nested` says that a signal handler duplicated the process while the
// outermost one was in flight: only then can a new process have been
// recovered already, or be a copy of one that was.
struct atfork_duplication {
    unsigned depth;
    bool nested;
    pid_t from;
    pid_t recovered_in;
};
PTFORK_THREAD_LOCAL atfork_duplication pthread_atfork_duplication = {0, false, 0, 0};

// fork walks the lists without the lock while a registration may be linking a
// node onto them. The node is filled in first and made reachable by one
// release compare-and-swap; every load of a head or a next field acquires. A
// walker that reads the new pointer therefore also sees the handler and next
// written before it, and a walker that reads null has simply reached the old
// end of the list.
atfork_node *load_link(atfork_node *const *link) {
    return load_acquire(link);
}

static_assert(__atomic_always_lock_free(sizeof(void *), nullptr),
              "walkers must never wait on a link word");

// The list's first node, or null.
atfork_node *pthread_list_first(const atfork_list *list) {
    return load_link(&list->anchor.next);
}

// Where an insertion links its node, as pthread_insert_list's `append` says.
constexpr int pthread_at_front = 0;
constexpr int pthread_at_end = 1;

// The last node of the list, or its anchor where it is empty; *next is its
// next field as read, null.
atfork_node *pthread_list_end(atfork_list *list, atfork_node **next) {
    atfork_node *end = load_relaxed(&list->newest);
    while ((*next = load_link(&end->next)) != nullptr) {
        end = *next;
    }
    return end;
}

// The caller holds the lock, so only a signal handler on its own thread can
// link another node between the read of the link and the store: the
// compare-and-swap sees that and looks for the place again. Nothing else ever
// links this node: the new process's recovery finishes a registration only
// once it has taken the lock from the thread that was making it. Inline, so
// that each insertion of a registration knows its place at compile time.
__attribute__((always_inline)) inline void pthread_insert_list(atfork_list *list,
                                                               atfork_handler handler,
                                                               atfork_node *node, int append) {
    if (handler == nullptr) {
        return;
    }
    node->handler = handler;
    for (;;) {
        atfork_node *next = nullptr;
        atfork_node **link =
            append != 0 ? &pthread_list_end(list, &next)->next : &list->anchor.next;
        if (append == 0) {
            next = load_link(link);
        }
        node->next = next;
        if (cas_release(link, &next, node)) {
            if (append != 0) {
                store_relaxed(&list->newest, node);
            }
            return;
        }
    }
}

bool pthread_pending_contains(const atfork_pending *pending, const atfork_node *node) {
    for (const atfork_pending *p = pending; p != nullptr; p = p->outer) {
        const atfork_registration *block = p->block;
        if (node == &block->prepare || node == &block->parent || node == &block->child) {
            return true;
        }
    }
    return false;
}

// The node whose handler a fork of this process runs now, for a debugger
// (ptfork_debug_registry): one store per handler, and one at the end of each
// walk. With several threads forking at once, it is the handler entered last;
// a nested fork clears it until its caller's walk reaches its next handler.
const atfork_node *pthread_atfork_running = nullptr;

// Each next field is read only after its handler returns, so a node that the
// handler (or another thread) appends behind it is reached in this same walk.
// A handler is read as one word: __pthread_forget_code may replace it.
// The phase is a constant of each walk, so that a probe names it for free;
// a walk that nobody listens to has no probes (probes.h).
template <int phase, bool probed>
void pthread_run_list(atfork_node *head, const atfork_pending *skip) {
    if (head == nullptr) {
        return;
    }
    atfork_node *node = head;
    do {
        if (skip == nullptr || !pthread_pending_contains(skip, node)) {
            atfork_handler handler = load_relaxed(&node->handler);
            store_relaxed(&pthread_atfork_running, node);
            if constexpr (probed) {
                PTFORK_PROBE(handler_entry, phase, handler);
                handler();
                PTFORK_PROBE(handler_return, phase, handler);
            } else {
                handler();
            }
        }
        node = load_link(&node->next);
    } while (node != nullptr);
    store_relaxed(&pthread_atfork_running, nullptr);
}

template <int phase>
void pthread_run_list_probed(atfork_node *head, const atfork_pending *skip) {
    if (PTFORK_LISTENED()) {
        pthread_run_list<phase, true>(head, skip);
    } else {
        pthread_run_list<phase, false>(head, skip);
    }
}

// What a forgotten handler becomes: its node stays linked, as every node does.
void pthread_forgotten() {}

void pthread_forget_in_list(atfork_node *head, const char *start, const char *end) {
    for (atfork_node *node = head; node != nullptr; node = load_link(&node->next)) {
        const auto *code = reinterpret_cast<const char *>(load_relaxed(&node->handler));
        if (code >= start && code < end) {
            PTFORK_PROBE(forget, code, start, end);
            store_relaxed(&node->handler, &pthread_forgotten);
        }
    }
}

// How often a waiter tries again before it sleeps, and its pauses between
// tries: registrations hold the lock for a few dozen instructions, and a
// sleep and a wake cost more. The first pause is long enough for the holder
// to finish and take the lock again for its next registration, with the
// lock's line and the lists' still in its cache, which is cheaper than
// handing them over at each registration; the pauses double from there.
constexpr int pthread_lock_tries = 12;
constexpr int pthread_lock_first_pause = 32;
constexpr int pthread_lock_longest_pause = 1024;

void pthread_lock_pause(int times) {
    for (int i = 0; i < times; ++i) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
        __asm__ volatile("yield");
#else
        // ARMv5 (armel) and the others here have no such hint.
        __asm__ volatile("" ::: "memory");
#endif
    }
}

// The futex operations on a word private to the process, as the kernel
// numbers them (FUTEX_WAIT_PRIVATE, FUTEX_WAKE_PRIVATE): written out, since
// musl's compiler driver has no kernel headers to take them from.
constexpr int pthread_futex_wait = 0 | 128;
constexpr int pthread_futex_wake = 1 | 128;

// Sleeps while *word is `value`, or wakes `value` sleepers on it.
void pthread_futex(unsigned *word, int operation, unsigned value) {
    keeping_errno([=] { syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0); });
}

void pthread_recover_if_new();

// The tries after a failed first one, each after a pause; true once one
// takes the lock.
//
// With `fenced`, each try waits for its pause to end. A processor that guesses
// that the pause loop ends before it does goes on to the try on that guess,
// and reads the lock word (or swaps it) before it finds the guess wrong; it
// guesses so at every turn of the loop where the loop lies in some places in
// the code and not in others (one place in four, 16 bytes apart, on one
// machine). Every such read takes the lock's line from the holder, whose next
// write to it waits for the line to come back: four and eight threads made a
// third as many registrations a second, whatever the pauses, wherever the
// data. lfence starts nothing after it until everything before it is done.
template <bool fenced>
__attribute__((always_inline)) inline bool pthread_lock_spin(pthread_t self) {
    atfork_lock &l = pthread_atfork_lock;
    for (int tries = 1, pause = pthread_lock_first_pause;; ++tries) {
        pthread_lock_pause(pause);
        if constexpr (fenced) {
            __asm__ volatile("lfence" ::: "memory");
        }
        pause = pause < pthread_lock_longest_pause ? 2 * pause : pause;
        pthread_t none = 0;
        if (load_relaxed(&l.owner) == 0 && cas_acquire(&l.owner, &none, self)) {
            return true;
        }
        if (tries == pthread_lock_tries) {
            return false;
        }
    }
}

#if defined(__i386__) && !defined(__SSE2__)
// lfence is SSE2's, which a 32-bit x86 build may not assume: the processor
// is asked once, by the first waiter. 0 not yet known, 1 has it, 2 has not.
int pthread_lfence_known = 0;

bool pthread_have_lfence() {
    int known = load_relaxed(&pthread_lfence_known);
    if (known == 0) {
        unsigned a = 1;
        unsigned b = 0;
        unsigned c = 0;
        unsigned d = 0;
        __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
        known = (d & (1U << 26)) != 0 ? 1 : 2;
        store_relaxed(&pthread_lfence_known, known);
    }
    return known == 1;
}
#endif

// Chosen once, before the first pause: a test between a pause and its try
// would be guessed too, and the fence skipped on the guess.
bool pthread_lock_tries_take(pthread_t self) {
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
    return pthread_lock_spin<true>(self);
#elif defined(__i386__)
    return pthread_have_lfence() ? pthread_lock_spin<true>(self) : pthread_lock_spin<false>(self);
#else
    return pthread_lock_spin<false>(self);
#endif
}

// After a failed first try (see pthread_registry_lock): the later tries,
// then the sleeps.
__attribute__((noinline)) bool pthread_registry_lock_wait(pthread_t self) {
    atfork_lock &l = pthread_atfork_lock;
    PTFORK_PROBE(lock_wait, load_relaxed(&l.owner));
    pthread_recover_if_new();
    if (pthread_lock_tries_take(self)) {
        PTFORK_PROBE(lock_acquired, 0);
        return true;
    }
    fetch_add_seq_cst(&l.waiters, 1);
    for (;;) {
        unsigned seen = load_seq_cst(&l.wake_sequence);
        store_seq_cst(&l.contended, 1);
        pthread_t none = 0;
        if (cas_seq_cst(&l.owner, &none, self)) {
            break;
        }
        pthread_futex(&l.wake_sequence, pthread_futex_wait, seen);
    }
    fetch_sub_relaxed(&l.waiters, 1);
    PTFORK_PROBE(lock_acquired, 1);
    return true;
}

// Returns false when this thread holds the lock already: a signal handler
// interrupted it inside pthread_atfork and came back in. The first try is
// inline, with the owner read once for both tests; every later try, and the
// sleep, out of line.
__attribute__((always_inline)) inline bool pthread_registry_lock(pthread_t self) {
    atfork_lock &l = pthread_atfork_lock;
    pthread_t owner = load_relaxed(&l.owner);
    if (owner == self) {
        return false;
    }
    pthread_t none = 0;
    if (owner == 0 && cas_acquire(&l.owner, &none, self)) [[likely]] {
        return true;
    }
    return pthread_registry_lock_wait(self);
}

__attribute__((noinline)) void pthread_registry_wake() {
    atfork_lock &l = pthread_atfork_lock;
    if (exchange_seq_cst(&l.contended, 0) != 0) {
        fetch_add_seq_cst(&l.wake_sequence, 1);
        pthread_futex(&l.wake_sequence, pthread_futex_wake, 1);
    }
}

// Inline: a release that finds nobody asleep is a store and a load.
__attribute__((always_inline)) inline void pthread_registry_unlock() {
    atfork_lock &l = pthread_atfork_lock;
    store_seq_cst(&l.owner, 0);
    if (load_seq_cst(&l.contended) != 0) [[unlikely]] {
        pthread_registry_wake();
    }
}

bool pthread_list_contains(const atfork_list *list, const atfork_node *node) {
    for (atfork_node *n = pthread_list_first(list); n != nullptr; n = load_link(&n->next)) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// One insertion of a caught registration, unless it had been made.
void pthread_finish_insert(atfork_list *list, atfork_handler handler, atfork_node *node,
                           int append) {
    if (!pthread_list_contains(list, node)) {
        pthread_insert_list(list, handler, node, append);
    }
}

// In a new process, once, before any child handler runs there, and before
// anything that a signal handler there does waits for the lock (see
// atfork_lock and atfork_duplication):
//   1. If the lock is ours, or free with nobody counted, leave it: the
//      interrupted registration, if any, finishes once its handler returns,
//      and nothing is written, which would cost the new process a page.
//   2. Take the lock over from the thread that held it (or take it, free),
//      by one compare-and-swap: from here this thread names it, so a signal
//      handler's fork leaves the rest to us, and one that registers goes on.
//      If the swap fails, a signal handler's fork from here did all of this
//      in the process we are now.
//   3. Finish the gone holder's registrations in progress, innermost first:
//      each insertion that had not linked its node. The duplication copied
//      each thread's stores in order, so a published record is complete.
//   4. Release the lock, marked if anyone was counted, so that the release
//      advances wake_sequence: this thread, if a signal handler's fork brought it
//      here out of a wait, does not sleep again on what it saw in the old
//      process.
void pthread_recover_registry() {
    atfork_lock &l = pthread_atfork_lock;
    pthread_t self = pthread_self();
    pthread_t holder = load_relaxed(&l.owner);
    if (holder == self || (holder == 0 && load_relaxed(&l.waiters) == 0)) {
        return;
    }
    if (!cas_acquire(&l.owner, &holder, self)) {
        return;
    }
    PTFORK_PROBE(recover, holder, load_relaxed(&pthread_atfork_pending));
    for (const atfork_pending *p = load_acquire(&pthread_atfork_pending); p != nullptr;
         p = p->outer) {
        pthread_finish_insert(&pthread_atfork_parent, p->parent, &p->block->parent, pthread_at_end);
        pthread_finish_insert(&pthread_atfork_child, p->child, &p->block->child, pthread_at_end);
        pthread_finish_insert(&pthread_atfork_prepare, p->prepare, &p->block->prepare,
                              pthread_at_front);
    }
    store_relaxed(&pthread_atfork_pending, nullptr);
    if (load_relaxed(&l.waiters) != 0) {
        store_relaxed(&l.contended, 1);
    }
    pthread_registry_unlock();
}

// What __pthread_hold_signals holds back, built by its first caller into
// `set`, which everyone reads once `state` says it is built. Whoever finds it
// unbuilt, or being built (by another thread, by the thread that a signal
// handler interrupted, or by a thread that a duplication left behind), builds
// a copy of its own on its stack: nothing ever waits for it.
constexpr int held_unbuilt = 0;
constexpr int held_building = 1;
constexpr int held_built = 2;
struct held_signal_set {
    int state;
    sigset_t set;
};
held_signal_set pthread_held_signals = {held_unbuilt, {}};

// Every signal but those that a fault raises, which cannot wait.
void pthread_build_held_set(sigset_t *set) {
    sigfillset(set);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (int fault : faults) {
        sigdelset(set, fault);
    }
}

// The C library's fork takes its own locks before it duplicates the process,
// and may wait for them; signals stay open meanwhile, so that this thread
// can still answer one that the locks' holders wait for.
__attribute__((always_inline)) inline void pthread_begin_duplication(atfork_duplication *d) {
    if (d->depth++ == 0) [[likely]] {
        d->from = gettid();
        d->nested = false;
        d->recovered_in = 0;
    } else if (!d->nested) {
        d->nested = true;
    }
}

// Recovers this process unless it was already, with signals held back
// from the reading of its ID to the recovery: a handler there could fork,
// and start a thread in its new process that takes the lock, which the
// recovery, interrupted and resumed there, would then take from it. This
// process has one thread, unless a handler started another, so nothing that
// the hold delays can be waiting for it.
// Out of line, as the rare case it is: its saved mask would otherwise put an
// array, and the stack protector's check, in every fork's frame.
__attribute__((noinline)) void pthread_recover_once(atfork_duplication *d) {
    sigset_t saved;
    __pthread_hold_signals(&saved);
    pid_t self = gettid();
    if (d->recovered_in != self) {
        pthread_recover_registry();
        d->recovered_in = self;
    }
    __pthread_release_signals(&saved);
}

// Unless a handler duplicated the process meanwhile, a lock that is free
// with nobody counted has nothing to recover, and nothing that a recovery
// could take: such a new process pays no system call.
__attribute__((always_inline)) inline void pthread_end_duplication(atfork_duplication *d,
                                                                   pid_t pid) {
    if (pid == 0 && (d->nested || load_relaxed(&pthread_atfork_lock.owner) != 0 ||
                     load_relaxed(&pthread_atfork_lock.waiters) != 0)) {
        pthread_recover_once(d);
    }
    if (d->depth != 0) {
        --d->depth;
    }
}

// Asked only by a registration that finds the lock held.
void pthread_recover_if_new() {
    atfork_duplication *d = this_thread(pthread_atfork_duplication);
    if (d->depth != 0 && gettid() != d->from) {
        pthread_recover_once(d);
    }
}

// The prepare head comes first: see pthread_atfork.
__attribute__((always_inline)) inline atfork_heads pthread_heads_now() {
    pthread_t owner = load_relaxed(&pthread_atfork_lock.owner);
    bool inside = owner != 0 && owner == pthread_self();
    atfork_heads heads;
    heads.skip = inside ? load_relaxed(&pthread_atfork_pending) : nullptr;
    heads.prepare = pthread_list_first(&pthread_atfork_prepare);
    heads.parent = pthread_list_first(&pthread_atfork_parent);
    heads.child = pthread_list_first(&pthread_atfork_child);
    return heads;
}

// A port that cannot keep the heads across its C library's duplication
// passes none: the walk starts from the heads as they are now.
const atfork_heads *pthread_heads_or_now(const atfork_heads *heads, atfork_heads *now) {
    if (heads != nullptr) {
        return heads;
    }
    *now = pthread_heads_now();
    return now;
}

// The duplication; in the new process, whose one thread is this one, the
// thread library and the streams are put right for it.
pid_t pthread_duplicate() {
    pid_t pid = __fork();
    if (pid == 0) {
        __pthread_reset_main_thread();
        __fresetlockfiles();
    }
    return pid;
}

// The duplication, marked in flight, so that a signal handler's fork in
// between takes the same care, and a new process recovers the registry
// where the lock was caught held. Signals are held back over it only in a
// process that may have other threads, and only where the C library's fork
// holds them while it takes its own locks anyway, but for those that a fault
// raises, which cannot wait.
// The port that never holds them is asked nothing more. The held duplication
// is out of line, so that its saved mask, and the stack protector's check of
// it, stay out of a fork that holds nothing; the rest is inline, as what it
// calls, so that fork with its probes and without are each one function.
__attribute__((noinline)) pid_t pthread_duplicate_held(atfork_duplication *d) {
    sigset_t saved;
    __pthread_hold_signals(&saved);
    pid_t pid = pthread_duplicate();
    pthread_end_duplication(d, pid);
    __pthread_release_signals(&saved);
    return pid;
}

__attribute__((always_inline)) inline pid_t pthread_duplicate_marked() {
    atfork_duplication *d = this_thread(pthread_atfork_duplication);
    pthread_begin_duplication(d);
    if (__pthread_hold_across_fork() && __pthread_threaded()) {
        return pthread_duplicate_held(d);
    }
    pid_t pid = pthread_duplicate();
    pthread_end_duplication(d, pid);
    return pid;
}

// fork, with or without its probes, each a function of its own, so that the
// registers of the one without are those of a build without probes.
template <bool probed>
pid_t pthread_fork();
__attribute__((noinline)) pid_t pthread_fork_probed();
__attribute__((noinline)) pid_t pthread_fork_walked();

// Whether every list is empty, the three heads read in their order and tested
// at once. Lists only grow, so a fork that then reads the heads again for its
// walks is one that began a moment later.
__attribute__((always_inline)) inline bool pthread_lists_empty() {
    auto prepare = reinterpret_cast<uintptr_t>(pthread_list_first(&pthread_atfork_prepare));
    auto parent = reinterpret_cast<uintptr_t>(pthread_list_first(&pthread_atfork_parent));
    auto child = reinterpret_cast<uintptr_t>(pthread_list_first(&pthread_atfork_child));
    return (prepare | parent | child) == 0;
}

}  // namespace

extern "C" {

// No stack protector: nothing here is a buffer, and the one local whose
// address escapes is the pending record, which only the new process's
// recovery reads; the check would cost a fortieth of the call on 32-bit x86.
__attribute__((no_stack_protector)) int pthread_atfork(atfork_handler prepare,
                                                       atfork_handler parent,
                                                       atfork_handler child) noexcept {
    // Nodes are never withdrawn, so the code they call must never go away; a
    // registration whose code cannot be kept is not made at all.
    if (!__pthread_keep_code(reinterpret_cast<const void *>(prepare),
                             reinterpret_cast<const void *>(parent),
                             reinterpret_cast<const void *>(child))) {
        return ENOMEM;
    }
    // Allocate before locking: no outside code runs under our lock, and a
    // failed allocation leaves the lock and the lists untouched.
    auto *block = static_cast<atfork_registration *>(malloc(sizeof(atfork_registration)));
    if (block == nullptr) {
        return ENOMEM;
    }
    bool locked = pthread_registry_lock(pthread_self());
    atfork_pending pending = {block, prepare, parent, child, load_relaxed(&pthread_atfork_pending)};
    store_release(&pthread_atfork_pending, &pending);
    // The prepare node last: a fork that reads the prepare head first and
    // finds this registration's prepare handler there then also reaches its
    // parent and child handlers.
    pthread_insert_list(&pthread_atfork_parent, parent, &block->parent, pthread_at_end);
    pthread_insert_list(&pthread_atfork_child, child, &block->child, pthread_at_end);
    pthread_insert_list(&pthread_atfork_prepare, prepare, &block->prepare, pthread_at_front);
    store_release(&pthread_atfork_pending, pending.outer);
    if (locked) {
        pthread_registry_unlock();
    }
    // Asked first, so that a registration that nobody listens to keeps its
    // handlers in no register for the probe.
    if (PTFORK_LISTENED()) {
        PTFORK_PROBE(register, prepare, parent, child, __builtin_return_address(0));
    }
    // Blocks are kept until the process ends, even one whose nodes all stayed
    // unlinked: one allocation per call, never a free on this path.
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    return 0;
}

int __pthread_atfork(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept
    __attribute__((alias("pthread_atfork")));
int __pthread_register(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept
    __attribute__((alias("pthread_atfork")));

// fork in three phases, so that a port whose C library duplicates the process
// on its own (for daemon, say) can run the registry around that duplication
// too. The heads read first are where all three walks start.
void __pthread_fork_prepare(atfork_heads *heads) noexcept {
    PTFORK_PROBE(fork_entry, ptfork_by_c_library);
    *heads = pthread_heads_now();
    pthread_run_list_probed<ptfork_phase_prepare>(heads->prepare, heads->skip);
    pthread_begin_duplication(this_thread(pthread_atfork_duplication));
}

void __pthread_fork_parent(const atfork_heads *heads) noexcept {
    pthread_end_duplication(this_thread(pthread_atfork_duplication), 1);
    atfork_heads now;
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list_probed<ptfork_phase_parent>(heads->parent, heads->skip);
    PTFORK_PROBE(fork_return, ptfork_result_unknown, 0);
}

// A port calls this first in the new process of its C library's own
// duplication, before the child phase.
void __pthread_fork_recover() noexcept {
    pthread_end_duplication(this_thread(pthread_atfork_duplication), 0);
}

void __pthread_fork_child(const atfork_heads *heads) noexcept {
    atfork_heads now;
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list_probed<ptfork_phase_child>(heads->child, heads->skip);
    PTFORK_PROBE(fork_return, 0, 0);
}

void __pthread_hold_signals(sigset_t *saved) noexcept {
    held_signal_set &h = pthread_held_signals;
    if (load_acquire(&h.state) == held_built) [[likely]] {
        pthread_sigmask(SIG_BLOCK, &h.set, saved);
        return;
    }
    sigset_t own;
    pthread_build_held_set(&own);
    int unbuilt = held_unbuilt;
    if (cas_acq_rel(&h.state, &unbuilt, held_building)) {
        h.set = own;
        store_release(&h.state, held_built);
    }
    pthread_sigmask(SIG_BLOCK, &own, saved);
}

// Leaves errno as the duplication or the recovery left it.
void __pthread_release_signals(const sigset_t *saved) noexcept {
    keeping_errno([=] { pthread_sigmask(SIG_SETMASK, saved, nullptr); });
}

// For a port that learns of an object's end, whose code could not be kept
// mapped: its handlers never run again, whichever walk reaches them next.
void __pthread_forget_code(const void *start, const void *end) noexcept {
    const auto *from = static_cast<const char *>(start);
    const auto *to = static_cast<const char *>(end);
    pthread_forget_in_list(pthread_list_first(&pthread_atfork_prepare), from, to);
    pthread_forget_in_list(pthread_list_first(&pthread_atfork_parent), from, to);
    pthread_forget_in_list(pthread_list_first(&pthread_atfork_child), from, to);
}

pid_t fork(void) noexcept {
    if (PTFORK_LISTENED()) {
        return pthread_fork_probed();
    }
    // A fork with no walk to make keeps nothing across the duplication but
    // its mark: inline here, whose walks are out of line, so that it saves no
    // registers for them and looks nothing up twice.
    if (pthread_lists_empty()) {
        return pthread_duplicate_marked();
    }
    return pthread_fork_walked();
}

}  // extern "C"

namespace {

template <bool probed>
pid_t pthread_fork() {
    if constexpr (probed) {
        PTFORK_PROBE(fork_entry, ptfork_by_fork);
    }
    const atfork_heads heads = pthread_heads_now();
    pthread_run_list<ptfork_phase_prepare, probed>(heads.prepare, heads.skip);
    // The duplication. The new process, whose one thread is this one:
    //   1. has the thread library and the streams put right for it;
    //   2. recovers the registry lock, and with it every registration,
    //      once, where the lock was caught held or waited for, or a signal
    //      handler duplicated the process meanwhile;
    //   3. gets its signals back, where the port held them;
    //   4. runs the child handlers, oldest registration first.
    pid_t pid = pthread_duplicate_marked();
    if (pid == 0) {
        pthread_run_list<ptfork_phase_child, probed>(heads.child, heads.skip);
        if constexpr (probed) {
            PTFORK_PROBE(fork_return, 0, 0);
        }
        return 0;
    }
    // A failed duplication reports its own cause, not whatever errno a parent
    // handler happened to leave behind.
    int cause = pid < 0 ? errno : 0;
    pthread_run_list<ptfork_phase_parent, probed>(heads.parent, heads.skip);
    if (pid < 0) {
        errno = cause;
    }
    if constexpr (probed) {
        PTFORK_PROBE(fork_return, pid, cause);
    }
    return pid;
}

pid_t pthread_fork_probed() {
    return pthread_fork<true>();
}

pid_t pthread_fork_walked() {
    return pthread_fork<false>();
}

}  // namespace

// Where a debugger finds the registry of a process, with no debug
// information: tools/ptfork-gdb.py reads this record by its exported name
// (in a static program, by its name in the symbol table), checks the magic
// word and the version, and then only what the record tells it: the
// addresses of the words it reads and the offsets of the fields in the
// records they point to. A change to any of these changes the version.
struct ptfork_debug {
    uint32_t magic;          // "ptfk", which also tells the target's byte order
    uint32_t version;        // 1
    uint32_t pointer_size;   // bytes in each address below and in each record
    uint32_t addresses_at;   // offset of prepare_head in this record
    uint32_t node_handler;   // atfork_node: its handler
    uint32_t node_next;      //   the next node of its list, or null
    uint32_t block_prepare;  // atfork_registration: its three nodes
    uint32_t block_parent;
    uint32_t block_child;
    uint32_t pending_block;    // atfork_pending: the registration's block
    uint32_t pending_prepare;  //   its three handlers, null for an absent one
    uint32_t pending_parent;
    uint32_t pending_child;
    uint32_t pending_outer;  //   the one it interrupted, or null
    // Each the address of a word that holds:
    atfork_node *const *prepare_head;  // the first node of each list, in the order
    atfork_node *const *parent_head;   // its walk runs them
    atfork_node *const *child_head;
    const atfork_node *const *running;     // the node whose handler a fork runs now, or null
    const atfork_pending *const *pending;  // the lock holder's innermost registration in progress
    const pthread_t *lock_owner;           // the lock's holder (its pthread_self()), or 0
    void (*forgotten)();                   // what a forgotten handler becomes
};

extern "C" {
__attribute__((visibility("default"), used)) extern const ptfork_debug ptfork_debug_registry = {
    0x6b667470U,  // "ptfk" in memory, little-endian
    1,
    sizeof(void *),
    offsetof(ptfork_debug, prepare_head),
    offsetof(atfork_node, handler),
    offsetof(atfork_node, next),
    offsetof(atfork_registration, prepare),
    offsetof(atfork_registration, parent),
    offsetof(atfork_registration, child),
    offsetof(atfork_pending, block),
    offsetof(atfork_pending, prepare),
    offsetof(atfork_pending, parent),
    offsetof(atfork_pending, child),
    offsetof(atfork_pending, outer),
    &pthread_atfork_prepare.anchor.next,
    &pthread_atfork_parent.anchor.next,
    &pthread_atfork_child.anchor.next,
    &pthread_atfork_running,
    &pthread_atfork_pending,
    &pthread_atfork_lock.owner,
    &pthread_forgotten,
};
}
