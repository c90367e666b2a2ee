// SPDX-License-Identifier: MIT
// Fork handlers for threaded programs: the registry behind pthread_atfork and
// the fork that runs it.
//
// One lock serialises registrations. fork never takes it: it reads the three
// list heads and walks the lists while registrations may be linking nodes onto
// them. No lock is ever held while a handler, the allocator or the duplication
// runs, so a handler may itself call pthread_atfork or fork. The lock names
// the thread that holds it, so a signal handler that interrupts a registration
// and comes back in knows, and goes on without waiting for itself.

#include "ptfork.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"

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

// `owner` is the holder's pthread_self(), or 0. Waiters sleep on `turn`,
// which a release that finds any changes.
struct atfork_lock {
    pthread_t owner;
    unsigned waiters;
    unsigned turn;
};

atfork_lock pthread_atfork_lock = {0, 0, 0};
atfork_node *pthread_atfork_prepare = nullptr;  // newest registration first
atfork_node *pthread_atfork_parent = nullptr;   // oldest registration first
atfork_node *pthread_atfork_child = nullptr;    // oldest registration first
// The holder's innermost registration in progress; written only by the holder.
const atfork_pending *pthread_atfork_pending = nullptr;

// fork walks the lists without the lock while a registration may be linking a
// node onto them. The node is filled in first and made reachable by one release
// compare-and-swap; every load of a head or a next field acquires. A walker that reads the
// new pointer therefore also sees the handler and next written before it, and a
// walker that reads null has simply reached the old end of the list.
atfork_node *load_link(atfork_node *const *link) {
    return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

static_assert(__atomic_always_lock_free(sizeof(void *), nullptr),
              "walkers must never wait on a link word");

// The node that the last append to each list linked. Lists only grow and
// nodes never move, so the end is reachable from any node of a list: an append
// starts from here rather than from the head, and a stale hint only costs a
// longer walk. Written and read under the lock, which orders them.
atfork_node *pthread_atfork_parent_end = nullptr;
atfork_node *pthread_atfork_child_end = nullptr;

atfork_node **pthread_end_hint(atfork_node **list) {
    return list == &pthread_atfork_parent ? &pthread_atfork_parent_end : &pthread_atfork_child_end;
}

// The caller holds the lock, so only a signal handler on its own thread can
// link a node between the read of the link and the store: the compare-and-swap
// sees that and looks for the end again.
void pthread_insert_list(atfork_node **list, atfork_handler handler, atfork_node *node,
                         int append) {
    if (handler == nullptr) {
        return;
    }
    atfork_node **hint = append != 0 ? pthread_end_hint(list) : nullptr;
    node->handler = handler;
    for (;;) {
        atfork_node **link = list;
        atfork_node *from = hint != nullptr ? __atomic_load_n(hint, __ATOMIC_RELAXED) : nullptr;
        if (from != nullptr) {
            link = &from->next;
        }
        atfork_node *next = load_link(link);
        while (append != 0 && next != nullptr) {
            link = &next->next;
            next = load_link(link);
        }
        node->next = next;
        if (__atomic_compare_exchange_n(link, &next, node, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            if (hint != nullptr) {
                __atomic_store_n(hint, node, __ATOMIC_RELAXED);
            }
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

// Each next field is read only after its handler returns, so a node that the
// handler (or another thread) appends behind it is reached in this same walk.
// A handler is read as one word: __pthread_forget_code may replace it.
void pthread_run_list(atfork_node *head, const atfork_pending *skip) {
    for (atfork_node *node = head; node != nullptr; node = load_link(&node->next)) {
        if (skip == nullptr || !pthread_pending_holds(skip, node)) {
            __atomic_load_n(&node->handler, __ATOMIC_RELAXED)();
        }
    }
}

// What a forgotten handler becomes: its node stays linked, as every node does.
void pthread_forgotten() {}

void pthread_forget_in_list(atfork_node *head, const char *start, const char *end) {
    for (atfork_node *node = head; node != nullptr; node = load_link(&node->next)) {
        const auto *code =
            reinterpret_cast<const char *>(__atomic_load_n(&node->handler, __ATOMIC_RELAXED));
        if (code >= start && code < end) {
            __atomic_store_n(&node->handler, &pthread_forgotten, __ATOMIC_RELAXED);
        }
    }
}

// Only under contention: the uncontended lock is one compare-and-swap.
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

// Returns false when this thread holds the lock already: a signal handler
// interrupted it inside pthread_atfork and came back in. Taking the lock and
// naming the holder are one compare-and-swap, so there is no moment at which
// the thread holds it unnamed.
//
// A waiter counts itself before it reads `turn` and tries once more, and the
// releaser clears the owner before it reads the count (all sequentially
// consistent): either the waiter's try succeeds, or the releaser sees it and
// changes `turn` before waking, so no wakeup is lost.
bool pthread_registry_lock(pthread_t self) {
    atfork_lock &l = pthread_atfork_lock;
    if (__atomic_load_n(&l.owner, __ATOMIC_RELAXED) == self) {
        return false;
    }
    pthread_t none = 0;
    if (__atomic_compare_exchange_n(&l.owner, &none, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
        return true;
    }
    __atomic_fetch_add(&l.waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        unsigned seen = __atomic_load_n(&l.turn, __ATOMIC_SEQ_CST);
        none = 0;
        if (__atomic_compare_exchange_n(&l.owner, &none, self, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            break;
        }
        pthread_lock_sleep(&l.turn, seen);
    }
    // Never below zero: a new process starts its count afresh (see
    // __pthread_fork_child), this thread's own increment included.
    unsigned counted = __atomic_load_n(&l.waiters, __ATOMIC_RELAXED);
    while (counted != 0 && !__atomic_compare_exchange_n(&l.waiters, &counted, counted - 1, false,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return true;
}

void pthread_registry_unlock() {
    atfork_lock &l = pthread_atfork_lock;
    __atomic_store_n(&l.owner, pthread_t{0}, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&l.waiters, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_add(&l.turn, 1, __ATOMIC_SEQ_CST);
        pthread_lock_wake(&l.turn);
    }
}

bool pthread_list_holds(atfork_node *head, const atfork_node *node) {
    for (atfork_node *n = head; n != nullptr; n = load_link(&n->next)) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// One insertion of a caught registration, unless it had been made.
void pthread_finish_insert(atfork_node **list, atfork_handler handler, atfork_node *node,
                           int append) {
    if (!pthread_list_holds(load_link(list), node)) {
        pthread_insert_list(list, handler, node, append);
    }
}

// In a new process whose lock another thread held: that thread's registrations
// in progress are finished here, so that every registration is whole or
// absent. The duplication copied each thread's stores in order, so a published
// record means its contents are visible too, and a linked node is complete.
void pthread_finish_pending() {
    const atfork_pending *p = __atomic_load_n(&pthread_atfork_pending, __ATOMIC_ACQUIRE);
    for (; p != nullptr; p = p->outer) {
        pthread_finish_insert(&pthread_atfork_parent, p->parent, &p->block->parent, 1);
        pthread_finish_insert(&pthread_atfork_child, p->child, &p->block->child, 1);
        pthread_finish_insert(&pthread_atfork_prepare, p->prepare, &p->block->prepare, 0);
    }
    pthread_atfork_pending = nullptr;
}

// The prepare head comes first: see pthread_atfork.
void pthread_read_heads(atfork_heads *heads) {
    bool inside = __atomic_load_n(&pthread_atfork_lock.owner, __ATOMIC_RELAXED) == pthread_self();
    heads->skip = inside ? __atomic_load_n(&pthread_atfork_pending, __ATOMIC_RELAXED) : nullptr;
    heads->prepare = load_link(&pthread_atfork_prepare);
    heads->parent = load_link(&pthread_atfork_parent);
    heads->child = load_link(&pthread_atfork_child);
}

// A port that cannot keep the heads across its C library's duplication
// passes none: the walk starts from the heads as they are now.
const atfork_heads *pthread_heads_or_now(const atfork_heads *heads, atfork_heads *now) {
    if (heads != nullptr) {
        return heads;
    }
    pthread_read_heads(now);
    return now;
}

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
    pthread_t self = pthread_self();
    bool locked = pthread_registry_lock(self);
    atfork_pending pending = {block, prepare, parent, child,
                              __atomic_load_n(&pthread_atfork_pending, __ATOMIC_RELAXED)};
    __atomic_store_n(&pthread_atfork_pending, &pending, __ATOMIC_RELEASE);
    // The prepare node last: a fork that reads the prepare head first and
    // finds this registration's prepare handler there then also reaches its
    // parent and child handlers.
    pthread_insert_list(&pthread_atfork_parent, parent, &block->parent, 1);
    pthread_insert_list(&pthread_atfork_child, child, &block->child, 1);
    pthread_insert_list(&pthread_atfork_prepare, prepare, &block->prepare, 0);
    __atomic_store_n(&pthread_atfork_pending, pending.outer, __ATOMIC_RELEASE);
    if (locked) {
        pthread_registry_unlock();
    }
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
    pthread_read_heads(heads);
    pthread_run_list(heads->prepare, heads->skip);
}

void __pthread_fork_parent(const atfork_heads *heads) noexcept {
    atfork_heads now;
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list(heads->parent, heads->skip);
}

void __pthread_fork_child(const atfork_heads *heads) noexcept {
    atfork_heads now;
    // The duplication copied the lock as it stood. If another thread held it,
    // nobody here will ever release it: finish that thread's registrations and
    // free the lock. If this thread held it, a signal handler's fork brought
    // us here from inside pthread_atfork, which finishes and releases once the
    // handler returns. Waiters were counted: the other threads are gone, and
    // this one, if a signal handler's fork took it out of its wait, goes back
    // into a futex wait that the kernel restarts, so `turn` changes for it.
    // Nothing is written otherwise: a write would cost every new process a
    // copy-on-write fault.
    atfork_lock &l = pthread_atfork_lock;
    pthread_t holder = __atomic_load_n(&l.owner, __ATOMIC_RELAXED);
    if (holder != 0 && holder != pthread_self()) {
        pthread_finish_pending();
        l.owner = 0;
    }
    if (l.waiters != 0) {
        l.waiters = 0;
        ++l.turn;
    }
    heads = pthread_heads_or_now(heads, &now);
    pthread_run_list(heads->child, heads->skip);
}

// For a port that learns of an object's end, whose code could not be kept
// mapped: its handlers never run again, whichever walk reaches them next.
void __pthread_forget_code(const void *start, const void *end) noexcept {
    const auto *from = static_cast<const char *>(start);
    const auto *to = static_cast<const char *>(end);
    pthread_forget_in_list(load_link(&pthread_atfork_prepare), from, to);
    pthread_forget_in_list(load_link(&pthread_atfork_parent), from, to);
    pthread_forget_in_list(load_link(&pthread_atfork_child), from, to);
}

pid_t fork(void) noexcept {
    atfork_heads heads;
    __pthread_fork_prepare(&heads);
    pid_t pid = __fork();
    if (pid != 0) {
        // A failed duplication reports its own cause, not whatever errno a
        // parent handler happened to leave behind.
        int cause = errno;
        __pthread_fork_parent(&heads);
        if (pid < 0) {
            errno = cause;
        }
        return pid;
    }
    __pthread_reset_main_thread();
    __fresetlockfiles();
    __pthread_fork_child(&heads);
    return 0;
}

}  // extern "C"
