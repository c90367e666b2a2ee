// SPDX-License-Identifier: MIT
// Fault injection and traps, linked with -Wl,--wrap=malloc: the wrapper sees
// every allocation the library's objects make.
#ifndef PTFORK_TESTS_FAULTS_H
#define PTFORK_TESTS_FAULTS_H

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

// The next `count` malloc calls fail.
void fail_next_mallocs(int count);

// The next malloc call returns `memory` instead, whatever size it asks for.
void serve_next_malloc(void *memory);

// The same, for the next malloc call that `thread` makes.
void serve_next_malloc_to(pthread_t thread, void *memory);

// Two pages, the first of which faults once armed. The first time `thread`
// touches it, the thread posts `held` and parks in the fault handler until
// `release` is posted; every fault on it (that one once released, any other
// thread, any thread of a new process) makes it accessible again and goes on.
// One trap per process.
char *trap_pages(pthread_t thread, sem_t *held, sem_t *release);

// From now on, each fault on the trap that does not park (another thread's,
// or any in a new process) also raises `signo` on the faulting thread, held
// back until the fault handler returns: its handler then runs at exactly the
// faulting instruction, unless the thread had it blocked there.
void raise_on_trap(int signo);
void arm_trap();
long trap_page_size();

// The next registration that `thread` makes parks (as above) holding the
// registry lock, before it has linked anything: its block is served on the
// trapped page, which its first insertion writes.
void hold_registry_lock(pthread_t thread, sem_t *held, sem_t *release);

// A thread of its own that holds the registry lock: it registers `parent` as
// a parent handler and parks as hold_registry_lock says, until released.
struct lock_holder {
    pthread_t thread;
    void (*parent)();
    sem_t go, held, release;
};

// Starts the holder and returns once it holds the lock; false when the thread
// could not be started. Made for a signal handler in a new process too.
bool start_lock_holder(lock_holder *holder, void (*parent)());

// Lets the holder finish its registration, and joins it.
bool release_lock_holder(lock_holder *holder);

// A thread asleep waiting for the registry lock, which another thread holds,
// sent into fork by a signal (SIGUSR1). The holder parks inside its
// registration of `holder_parent`; the waiter registers (prepare, parent,
// child). The signal's handler forks, and in the new process calls `forked`,
// if given; the waiter, back from the handler into its wait there, then
// calls `in_new_process` with its registration's result, which ends that
// process. One scene at a time.
struct waiter_scene {
    void (*holder_parent)();
    void (*prepare)();
    void (*parent)();
    void (*child)();
    void (*forked)();
    void (*in_new_process)(int result);
};

// Sets the scene, and sends the signal once the waiter has slept a while.
// Returns "" once the handler has forked, with the new process's ID in
// *child, or what did not happen.
const char *send_the_waiter_into_fork(const waiter_scene *scene, pid_t *child);

// Lets the holder go, and joins both threads; *result is what the waiter's
// registration returned in this process.
bool end_the_scene(int *result);

// For a prepare handler: the first time it is called, lets a thread waiting
// on `go` start, and returns true once that thread has posted `held` (parked
// where the test wants it); every later call returns false at once.
bool hand_over_once(sem_t *go, sem_t *held);

#endif
