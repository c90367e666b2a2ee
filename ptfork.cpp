// SPDX-License-Identifier: MIT
// Fork handlers for threaded programs: the registry behind pthread_atfork and
// the fork that runs it. Registrations take one lock; fork takes none, and no
// lock is held while a handler, the allocator or the duplication runs, so a
// handler may itself call pthread_atfork or fork. The lock's whole life, in
// this process and in the ones that fork makes, is told next to it.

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

// A list, and the node its last insertion linked: an append starts from
// there, since lists only grow and nodes never move, so the end is always
// behind it. Written under the lock.
struct atfork_list {
    atfork_node *head;
    atfork_node *newest;
};

// The registry lock. Registrations take it for their three insertions, and
// nothing else does. `owner` names the holder (its pthread_self(), or 0), and
// taking the lock and naming the holder are one compare-and-swap, so a signal
// handler that interrupts a registration and registers in its turn sees that
// its own thread holds the lock and goes on without waiting; one that forks
// passes the interrupted registration over (atfork_heads::skip). A waiter
// tries again at growing intervals, then counts itself in `waiters`, marks
// the lock `contended` and sleeps on `turn`. A release wakes one sleeper only
// if the lock is marked, and clears the mark as it does, so that a holder
// that takes the lock again while the others sleep pays no system call; the
// one it woke marks the lock again if it must sleep again, and holds it
// marked if it takes it, so the next release wakes the next sleeper. A new
// process gets the lock as the duplication copied it. If another thread held
// it, that thread is gone: the new process takes the lock over, finishes the
// thread's registrations and releases it (pthread_recover_registry) before
// the child handlers run, or sooner, where a signal handler there needs the
// lock first (pthread_recover_if_new), so that nobody waits for a thread
// that does not exist. The
// waiter count is kept for that release: the threads it counted are gone, but
// this one may be among them, back from a signal handler's fork into a wait
// that the kernel restarts, with the mark already cleared by a gone releaser
// that never changed `turn`; a count too high costs a spare wake.
struct atfork_lock {
    pthread_t owner;
    unsigned waiters;
    unsigned turn;
    unsigned contended;
};

// On a cache line of its own: waiters that try again read it while the
// holder writes the lists.
alignas(64) atfork_lock pthread_atfork_lock = {0, 0, 0, 0};
atfork_list pthread_atfork_prepare = {nullptr, nullptr};  // newest registration first
atfork_list pthread_atfork_parent = {nullptr, nullptr};   // oldest registration first
atfork_list pthread_atfork_child = {nullptr, nullptr};    // oldest registration first
// The holder's innermost registration in progress; written only by the holder.
const atfork_pending *pthread_atfork_pending = nullptr;

// The duplications in flight on this thread, from just before the C
// library's fork until it is back in this process, or until the new process
// has recovered. A signal handler may run anywhere in between, on either
// side, and only process IDs tell the sides apart. `from` is the process
// that the outermost of them duplicates, even one with a single thread: a
// handler there may fork, and start a thread in its new process, which the
// duplication then copies from. `recovered_in` is the last
// process recovered from this thread, by it or by a handler on it: a process
// is recovered once, since a second time the lock might name a live thread,
// and a copy of a recovered process made later is a process of its own.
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
    return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

static_assert(__atomic_always_lock_free(sizeof(void *), nullptr),
              "walkers must never wait on a link word");

// Where an insertion links its node: the head, or the null next field at the
// end.
using atfork_place = atfork_node **(*)(atfork_list *list);

atfork_node **pthread_at_front(atfork_list *list) {
    return &list->head;
}

atfork_node **pthread_at_end(atfork_list *list) {
    atfork_node *newest = __atomic_load_n(&list->newest, __ATOMIC_RELAXED);
    atfork_node **link = newest != nullptr ? &newest->next : &list->head;
    for (atfork_node *next = load_link(link); next != nullptr; next = load_link(link)) {
        link = &next->next;
    }
    return link;
}

// The caller holds the lock, so only a signal handler on its own thread can
// link another node between the read of the link and the store: the
// compare-and-swap sees that and looks for the place again. Nothing else ever
// links this node: the new process's recovery finishes a registration only
// once it has taken the lock from the thread that was making it.
void pthread_insert_list(atfork_list *list, atfork_handler handler, atfork_node *node,
                         atfork_place place) {
    if (handler == nullptr) {
        return;
    }
    node->handler = handler;
    for (;;) {
        atfork_node **link = place(list);
        atfork_node *next = load_link(link);
        node->next = next;
        if (__atomic_compare_exchange_n(link, &next, node, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            __atomic_store_n(&list->newest, node, __ATOMIC_RELAXED);
            return;
        }
    }
}

bool pthread_pending_holds(const atfork_pending *pending, const atfork_node *node) {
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
        if (skip == nullptr || !pthread_pending_holds(skip, node)) {
            atfork_handler handler = __atomic_load_n(&node->handler, __ATOMIC_RELAXED);
            __atomic_store_n(&pthread_atfork_running, node, __ATOMIC_RELAXED);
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
    __atomic_store_n(&pthread_atfork_running, nullptr, __ATOMIC_RELAXED);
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
        const auto *code =
            reinterpret_cast<const char *>(__atomic_load_n(&node->handler, __ATOMIC_RELAXED));
        if (code >= start && code < end) {
            PTFORK_PROBE(forget, code, start, end);
            __atomic_store_n(&node->handler, &pthread_forgotten, __ATOMIC_RELAXED);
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
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ volatile("yield");
#else
        __asm__ volatile("" ::: "memory");
#endif
    }
}

void pthread_lock_sleep(unsigned *word, unsigned seen) {
    int saved = errno;
    syscall(SYS_futex, word, 0x80 /* FUTEX_WAIT_PRIVATE */, seen, nullptr, nullptr, 0);
    errno = saved;
}

void pthread_lock_wake(unsigned *word) {
    int saved = errno;
    syscall(SYS_futex, word, 0x81 /* FUTEX_WAKE_PRIVATE */, 1, nullptr, nullptr, 0);
    errno = saved;
}

void pthread_recover_if_new();

// Returns false when this thread holds the lock already: a signal handler
// interrupted it inside pthread_atfork and came back in.
//
// A sleeper reads `turn`, then marks the lock, then tries once more; a
// release clears the owner, then takes the mark away, then changes `turn`
// (all sequentially consistent). If that last try fails, the holder it found
// releases after the mark was set: it takes the mark and changes `turn`, or
// finds it taken by an earlier release, which changes `turn` after the
// sleeper read it. So the sleep ends at once or is woken, and a sleeper that
// a wake reaches instead marks the lock again before it sleeps, or holds it
// marked: no wakeup is lost (tests/model checks this).
bool pthread_registry_lock(pthread_t self) {
    atfork_lock &l = pthread_atfork_lock;
    if (__atomic_load_n(&l.owner, __ATOMIC_RELAXED) == self) {
        return false;
    }
    for (int tries = 0, pause = pthread_lock_first_pause;; ++tries) {
        pthread_t none = 0;
        if (__atomic_load_n(&l.owner, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&l.owner, &none, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            if (tries != 0) {
                PTFORK_PROBE(lock_acquired, 0);
            }
            return true;
        }
        if (tries == 0) {
            PTFORK_PROBE(lock_wait, __atomic_load_n(&l.owner, __ATOMIC_RELAXED));
            pthread_recover_if_new();
        }
        if (tries == pthread_lock_tries) {
            break;
        }
        pthread_lock_pause(pause);
        pause = pause < pthread_lock_longest_pause ? 2 * pause : pause;
    }
    __atomic_fetch_add(&l.waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        unsigned seen = __atomic_load_n(&l.turn, __ATOMIC_SEQ_CST);
        __atomic_store_n(&l.contended, 1U, __ATOMIC_SEQ_CST);
        pthread_t none = 0;
        if (__atomic_compare_exchange_n(&l.owner, &none, self, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            break;
        }
        pthread_lock_sleep(&l.turn, seen);
    }
    __atomic_fetch_sub(&l.waiters, 1, __ATOMIC_RELAXED);
    PTFORK_PROBE(lock_acquired, 1);
    return true;
}

void pthread_registry_unlock() {
    atfork_lock &l = pthread_atfork_lock;
    __atomic_store_n(&l.owner, pthread_t{0}, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&l.contended, __ATOMIC_SEQ_CST) != 0 &&
        __atomic_exchange_n(&l.contended, 0U, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_add(&l.turn, 1, __ATOMIC_SEQ_CST);
        pthread_lock_wake(&l.turn);
    }
}

bool pthread_list_holds(const atfork_list *list, const atfork_node *node) {
    for (atfork_node *n = load_link(&list->head); n != nullptr; n = load_link(&n->next)) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// One insertion of a caught registration, unless it had been made.
void pthread_finish_insert(atfork_list *list, atfork_handler handler, atfork_node *node,
                           atfork_place place) {
    if (!pthread_list_holds(list, node)) {
        pthread_insert_list(list, handler, node, place);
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
//      changes `turn`: this thread, if a signal handler's fork brought it
//      here out of a wait, does not sleep again on what it saw in the old
//      process.
void pthread_recover_registry() {
    atfork_lock &l = pthread_atfork_lock;
    pthread_t self = pthread_self();
    pthread_t holder = __atomic_load_n(&l.owner, __ATOMIC_RELAXED);
    if (holder == self || (holder == 0 && __atomic_load_n(&l.waiters, __ATOMIC_RELAXED) == 0)) {
        return;
    }
    if (!__atomic_compare_exchange_n(&l.owner, &holder, self, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return;
    }
    PTFORK_PROBE(recover, holder, __atomic_load_n(&pthread_atfork_pending, __ATOMIC_RELAXED));
    for (const atfork_pending *p = __atomic_load_n(&pthread_atfork_pending, __ATOMIC_ACQUIRE);
         p != nullptr; p = p->outer) {
        pthread_finish_insert(&pthread_atfork_parent, p->parent, &p->block->parent, pthread_at_end);
        pthread_finish_insert(&pthread_atfork_child, p->child, &p->block->child, pthread_at_end);
        pthread_finish_insert(&pthread_atfork_prepare, p->prepare, &p->block->prepare,
                              pthread_at_front);
    }
    __atomic_store_n(&pthread_atfork_pending, nullptr, __ATOMIC_RELAXED);
    if (__atomic_load_n(&l.waiters, __ATOMIC_RELAXED) != 0) {
        __atomic_store_n(&l.contended, 1U, __ATOMIC_RELAXED);
    }
    pthread_registry_unlock();
}

// The C library's fork takes its own locks before it duplicates the process,
// and may wait for them; signals stay open meanwhile, so that this thread
// can still answer one that the locks' holders wait for.
__attribute__((always_inline)) inline void pthread_begin_duplication() {
    atfork_duplication &d = pthread_atfork_duplication;
    if (d.depth++ == 0) {
        d.from = getpid();
        d.nested = false;
    } else if (!d.nested) {
        d.nested = true;
    }
}

// Recovers this process unless it was already, with signals held back
// from the reading of its ID to the recovery: a handler there could fork,
// and start a thread in its new process that takes the lock, which the
// recovery, interrupted and resumed there, would then take from it. This
// process has one thread, unless a handler started another, so nothing that
// the hold delays can be waiting for it.
void pthread_recover_once() {
    atfork_duplication &d = pthread_atfork_duplication;
    sigset_t saved;
    __pthread_hold_signals(&saved);
    pid_t self = getpid();
    if (d.recovered_in != self) {
        pthread_recover_registry();
        d.recovered_in = self;
    }
    __pthread_release_signals(&saved);
}

// Unless a handler duplicated the process meanwhile, a lock that is free
// with nobody counted has nothing to recover, and nothing that a recovery
// could take: such a new process pays no system call.
__attribute__((always_inline)) inline void pthread_end_duplication(pid_t pid) {
    atfork_duplication &d = pthread_atfork_duplication;
    if (pid == 0 &&
        (d.nested || __atomic_load_n(&pthread_atfork_lock.owner, __ATOMIC_RELAXED) != 0 ||
         __atomic_load_n(&pthread_atfork_lock.waiters, __ATOMIC_RELAXED) != 0)) {
        pthread_recover_once();
    }
    if (d.depth != 0) {
        --d.depth;
    }
}

// Asked only by a registration that finds the lock held: the process ID
// costs a system call.
void pthread_recover_if_new() {
    atfork_duplication &d = pthread_atfork_duplication;
    if (d.depth != 0 && getpid() != d.from) {
        pthread_recover_once();
    }
}

// The prepare head comes first: see pthread_atfork.
__attribute__((always_inline)) inline atfork_heads pthread_heads_now() {
    pthread_t owner = __atomic_load_n(&pthread_atfork_lock.owner, __ATOMIC_RELAXED);
    bool inside = owner != 0 && owner == pthread_self();
    atfork_heads heads;
    heads.skip = inside ? __atomic_load_n(&pthread_atfork_pending, __ATOMIC_RELAXED) : nullptr;
    heads.prepare = load_link(&pthread_atfork_prepare.head);
    heads.parent = load_link(&pthread_atfork_parent.head);
    heads.child = load_link(&pthread_atfork_child.head);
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
// Inline, as what it calls, so that fork with its probes and without are each
// one function.
__attribute__((always_inline)) inline pid_t pthread_duplicate_marked() {
    pthread_begin_duplication();
    bool hold = __pthread_threaded() && __pthread_hold_across_fork();
    sigset_t saved;
    if (hold) {
        __pthread_hold_signals(&saved);
    }
    pid_t pid = pthread_duplicate();
    pthread_end_duplication(pid);
    if (hold) {
        __pthread_release_signals(&saved);
    }
    return pid;
}

// fork, with or without its probes. The one with them is a function of its
// own, so that the registers of the one without are those of a build without
// probes.
template <bool probed>
pid_t pthread_fork();
__attribute__((noinline)) pid_t pthread_fork_probed();

}  // namespace

extern "C" {

int pthread_atfork(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept {
    // Nodes are never withdrawn, so the code they call must never go away; a
    // registration whose code cannot be kept is not made at all.
    const atfork_handler handlers[] = {prepare, parent, child};
    for (atfork_handler handler : handlers) {
        if (handler != nullptr && !__pthread_keep_code(reinterpret_cast<const void *>(handler))) {
            return ENOMEM;
        }
    }
    // Allocate before locking: no outside code runs under our lock, and a
    // failed allocation leaves the lock and the lists untouched.
    auto *block = static_cast<atfork_registration *>(malloc(sizeof(atfork_registration)));
    if (block == nullptr) {
        return ENOMEM;
    }
    bool locked = pthread_registry_lock(pthread_self());
    atfork_pending pending = {block, prepare, parent, child,
                              __atomic_load_n(&pthread_atfork_pending, __ATOMIC_RELAXED)};
    __atomic_store_n(&pthread_atfork_pending, &pending, __ATOMIC_RELEASE);
    // The prepare node last: a fork that reads the prepare head first and
    // finds this registration's prepare handler there then also reaches its
    // parent and child handlers.
    pthread_insert_list(&pthread_atfork_parent, parent, &block->parent, pthread_at_end);
    pthread_insert_list(&pthread_atfork_child, child, &block->child, pthread_at_end);
    pthread_insert_list(&pthread_atfork_prepare, prepare, &block->prepare, pthread_at_front);
    __atomic_store_n(&pthread_atfork_pending, pending.outer, __ATOMIC_RELEASE);
    if (locked) {
        pthread_registry_unlock();
    }
    PTFORK_PROBE(register, prepare, parent, child, __builtin_return_address(0));
    // Blocks are kept until the process ends, even one whose nodes all stayed
    // unlinked: one allocation per call, never a free on this path.
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    return 0;
}

int __pthread_atfork(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept
    __attribute__((alias("pthread_atfork")));

// fork in three phases, so that a port whose C library duplicates the process
// on its own (for daemon, say) can run the registry around that duplication
// too. The heads read first are where all three walks start.
void __pthread_fork_prepare(atfork_heads *heads) noexcept {
    PTFORK_PROBE(fork_entry, ptfork_by_c_library);
    *heads = pthread_heads_now();
    pthread_run_list_probed<ptfork_phase_prepare>(heads->prepare, heads->skip);
    pthread_begin_duplication();
}

void __pthread_fork_parent(const atfork_heads *heads) noexcept {
    pthread_end_duplication(1);
    atfork_heads now;
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list_probed<ptfork_phase_parent>(heads->parent, heads->skip);
    PTFORK_PROBE(fork_return, ptfork_result_unknown, 0);
}

// A port calls this first in the new process of its C library's own
// duplication, before the child phase.
void __pthread_fork_recover() noexcept {
    pthread_end_duplication(0);
}

void __pthread_fork_child(const atfork_heads *heads) noexcept {
    atfork_heads now;
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list_probed<ptfork_phase_child>(heads->child, heads->skip);
    PTFORK_PROBE(fork_return, 0, 0);
}

void __pthread_hold_signals(sigset_t *saved) noexcept {
    sigset_t held;
    sigfillset(&held);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (int fault : faults) {
        sigdelset(&held, fault);
    }
    pthread_sigmask(SIG_BLOCK, &held, saved);
}

// Leaves errno as the duplication or the recovery left it.
void __pthread_release_signals(const sigset_t *saved) noexcept {
    int cause = errno;
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
    errno = cause;
}

// For a port that learns of an object's end, whose code could not be kept
// mapped: its handlers never run again, whichever walk reaches them next.
void __pthread_forget_code(const void *start, const void *end) noexcept {
    const auto *from = static_cast<const char *>(start);
    const auto *to = static_cast<const char *>(end);
    pthread_forget_in_list(load_link(&pthread_atfork_prepare.head), from, to);
    pthread_forget_in_list(load_link(&pthread_atfork_parent.head), from, to);
    pthread_forget_in_list(load_link(&pthread_atfork_child.head), from, to);
}

pid_t fork(void) noexcept {
    if (PTFORK_LISTENED()) {
        return pthread_fork_probed();
    }
    return pthread_fork<false>();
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
    &pthread_atfork_prepare.head,
    &pthread_atfork_parent.head,
    &pthread_atfork_child.head,
    &pthread_atfork_running,
    &pthread_atfork_pending,
    &pthread_atfork_lock.owner,
    &pthread_forgotten,
};
}
