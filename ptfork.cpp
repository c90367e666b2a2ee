// SPDX-License-Identifier: MIT
// Fork handlers for threaded programs: the registry behind pthread_atfork and
// the fork that runs it.
//
// One lock guards every change to the three lists and fork's reading of their
// heads. It is never held while a handler, the allocator, the duplication or a
// reset runs, so a handler may itself call pthread_atfork or fork. While the
// process has one thread nobody else can be inside the registry, so the lock
// is not taken at all; with more threads, signals stay blocked while it is
// held. Either way a signal handler's fork never waits on a lock that its own
// thread holds.

#include "ptfork.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

struct atfork_node {
    void (*handler)();
    atfork_node *next;
};
static_assert(sizeof(atfork_node) == 2 * sizeof(void *), "a node is two pointer words");

namespace {

using atfork_handler = void (*)();

// One block per registration, whichever handlers are absent; never freed.
struct atfork_registration {
    atfork_node prepare;
    atfork_node parent;
    atfork_node child;
};

pthread_mutex_t pthread_atfork_lock = PTHREAD_MUTEX_INITIALIZER;
atfork_node *pthread_atfork_prepare = nullptr;  // newest registration first
atfork_node *pthread_atfork_parent = nullptr;   // oldest registration first
atfork_node *pthread_atfork_child = nullptr;    // oldest registration first

// The registration that holds the lock, if any, so that a new process that
// caught it between two insertions can finish it (pthread_finish_pending).
struct atfork_pending {
    atfork_registration *block;
    atfork_handler prepare;
    atfork_handler parent;
    atfork_handler child;
};
atfork_pending pthread_atfork_pending = {nullptr, nullptr, nullptr, nullptr};

// fork walks the lists without the lock while a registration may be linking a
// node onto them. The node is filled in first and made reachable by one release
// store; every load of a head or a next field acquires. A walker that reads the
// new pointer therefore also sees the handler and next written before it, and a
// walker that reads null has simply reached the old end of the list.
atfork_node *load_link(atfork_node *&link) {
    return std::atomic_ref<atfork_node *>(link).load(std::memory_order_acquire);
}

void publish_link(atfork_node *&link, atfork_node *node) {
    std::atomic_ref<atfork_node *>(link).store(node, std::memory_order_release);
}

static_assert(std::atomic_ref<atfork_node *>::is_always_lock_free,
              "walkers must never wait on a link word");

// The caller holds pthread_atfork_lock, so the end found here stays the end
// until the node is linked.
void pthread_insert_list(atfork_node **list, atfork_handler handler, atfork_node *node,
                         int append) {
    if (handler == nullptr) {
        return;
    }
    atfork_node **link = list;
    if (append != 0) {
        for (atfork_node *last = load_link(*link); last != nullptr; last = load_link(*link)) {
            link = &last->next;
        }
    }
    node->handler = handler;
    node->next = load_link(*link);
    publish_link(*link, node);
}

// Each next field is read only after its handler returns, so a node that the
// handler (or another thread) appends behind it is reached in this same walk.
void pthread_run_list(atfork_node *head) {
    for (atfork_node *node = head; node != nullptr; node = load_link(node->next)) {
        node->handler();
    }
}

// Blocks every signal that can be blocked, but the ones a fault raises, for as
// long as the lock is held: a handler interrupting this thread there and
// calling fork or pthread_atfork would wait on this thread forever. Returns
// whether the lock was taken.
bool pthread_registry_lock(sigset_t *saved) {
    if (__pthread_single_threaded()) {
        return false;
    }
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_BLOCK, &all, saved);
    pthread_mutex_lock(&pthread_atfork_lock);
    return true;
}

void pthread_registry_unlock(bool locked, const sigset_t *saved) {
    if (locked) {
        pthread_mutex_unlock(&pthread_atfork_lock);
        pthread_sigmask(SIG_SETMASK, saved, nullptr);
    }
}

bool pthread_list_holds(atfork_node *head, const atfork_node *node) {
    for (atfork_node *n = head; n != nullptr; n = load_link(n->next)) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// Published before a registration's first insertion and withdrawn after its
// last, both with release stores, while the lock is held.
void pthread_set_pending(atfork_registration *block, atfork_handler prepare, atfork_handler parent,
                         atfork_handler child) {
    atfork_pending &p = pthread_atfork_pending;
    p.prepare = prepare;
    p.parent = parent;
    p.child = child;
    std::atomic_ref<atfork_registration *>(p.block).store(block, std::memory_order_release);
}

// One insertion of the caught registration, unless it had been made.
void pthread_finish_insert(atfork_node **list, atfork_handler handler, atfork_node *node,
                           int append) {
    if (!pthread_list_holds(load_link(*list), node)) {
        pthread_insert_list(list, handler, node, append);
    }
}

// In a new process whose copy of the lock was held: a registration that the
// duplication caught between its insertions is finished here, so that every
// registration is whole or absent. The duplication copied each thread's
// stores in order, so a published block means its handlers are visible too,
// and a node that is linked is complete.
void pthread_finish_pending() {
    atfork_pending &p = pthread_atfork_pending;
    auto *block = std::atomic_ref<atfork_registration *>(p.block).load(std::memory_order_acquire);
    if (block == nullptr) {
        return;
    }
    pthread_finish_insert(&pthread_atfork_prepare, p.prepare, &block->prepare, 0);
    pthread_finish_insert(&pthread_atfork_parent, p.parent, &block->parent, 1);
    pthread_finish_insert(&pthread_atfork_child, p.child, &block->child, 1);
    p.block = nullptr;
}

// True when the lock's bytes are those of its initializer, padding included:
// a false "no" costs only a reinitialisation. A plain loop rather than memcmp,
// since this runs in every new process, where a first call through a lazily
// bound PLT slot would itself dirty a page.
bool pthread_lock_is_fresh() {
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    const auto *copy = reinterpret_cast<const unsigned char *>(&pthread_atfork_lock);
    const auto *initial = reinterpret_cast<const unsigned char *>(&fresh);
    for (size_t i = 0; i < sizeof fresh; ++i) {
        if (copy[i] != initial[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int pthread_atfork(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept {
    // Allocate before locking: no outside code runs under our lock, and a
    // failed allocation leaves the lock and the lists untouched.
    auto *block = static_cast<atfork_registration *>(malloc(sizeof(atfork_registration)));
    if (block == nullptr) {
        return ENOMEM;
    }
    // Nodes are never withdrawn, so the code they call must never go away.
    for (atfork_handler handler : {prepare, parent, child}) {
        if (handler != nullptr) {
            __pthread_keep_code(reinterpret_cast<const void *>(handler));
        }
    }
    sigset_t saved;
    bool locked = pthread_registry_lock(&saved);
    if (locked) {
        pthread_set_pending(block, prepare, parent, child);
    }
    pthread_insert_list(&pthread_atfork_prepare, prepare, &block->prepare, 0);
    pthread_insert_list(&pthread_atfork_parent, parent, &block->parent, 1);
    pthread_insert_list(&pthread_atfork_child, child, &block->child, 1);
    if (locked) {
        pthread_set_pending(nullptr, nullptr, nullptr, nullptr);
    }
    // Blocks are kept until the process ends, even one whose nodes all stayed
    // unlinked: one allocation per call, never a free on this path.
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    pthread_registry_unlock(locked, &saved);
    return 0;
}

int __pthread_atfork(atfork_handler prepare, atfork_handler parent, atfork_handler child) noexcept
    __attribute__((alias("pthread_atfork")));

// fork in three phases, so that a port whose C library duplicates the process
// on its own (for daemon, say) can run the registry around that duplication
// too. The heads read in the first phase are where the other two walks start.
void __pthread_fork_prepare(atfork_heads *heads) noexcept {
    sigset_t saved;
    bool locked = pthread_registry_lock(&saved);
    heads->prepare = load_link(pthread_atfork_prepare);
    heads->parent = load_link(pthread_atfork_parent);
    heads->child = load_link(pthread_atfork_child);
    pthread_registry_unlock(locked, &saved);
    pthread_run_list(heads->prepare);
}

void __pthread_fork_parent(const atfork_heads *heads) noexcept {
    pthread_run_list(heads->parent);
}

void __pthread_fork_child(const atfork_heads *heads) noexcept {
    // The duplication copied the lock as it stood. If another thread held it
    // then, nobody here will ever release it; this process has one thread and
    // it holds nothing of ours (signals were blocked while it did), so
    // finishing that thread's registration and starting the lock afresh is
    // always safe. A copy that is already fresh is left alone: writing it
    // would cost every new process a copy-on-write fault.
    if (!pthread_lock_is_fresh()) {
        pthread_finish_pending();
        pthread_mutex_init(&pthread_atfork_lock, nullptr);
    }
    pthread_run_list(heads->child);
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
