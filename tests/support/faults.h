// SPDX-License-Identifier: MIT
// Fault injection and traps, linked with -Wl,--wrap=malloc: the wrapper sees
// every allocation the library's objects make.
#ifndef PTFORK_TESTS_FAULTS_H
#define PTFORK_TESTS_FAULTS_H

#include <pthread.h>
#include <semaphore.h>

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

// For a prepare handler: the first time it is called, lets a thread waiting
// on `go` start, and returns true once that thread has posted `held` (parked
// where the test wants it); every later call returns false at once.
bool hand_over_once(sem_t *go, sem_t *held);

#endif
