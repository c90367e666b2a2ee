// SPDX-License-Identifier: MIT
// Fault injection and lock probes, linked with -Wl,--wrap for malloc,
// pthread_mutex_lock, pthread_mutex_unlock and pthread_mutex_init: the
// wrappers see every call the library's objects make.
#ifndef PTFORK_TESTS_FAULTS_H
#define PTFORK_TESTS_FAULTS_H

#include <pthread.h>
#include <semaphore.h>

// The next `count` malloc calls fail.
void fail_next_mallocs(int count);

// The next malloc call returns `memory` instead, whatever size it asks for.
void serve_next_malloc(void *memory);

// Finds the registry lock by watching one empty registration take it. After
// this, the counters below and the lock-reinit trace event refer to it alone.
// The registry takes no lock while the process has one thread, so this first
// starts and joins a thread: the process counts as threaded from then on.
void learn_registry_lock();
long registry_lock_calls();

// The next time `thread` takes the registry lock, it posts `held` and then
// waits for `release` before going on, still holding the lock.
void hold_registry_lock(pthread_t thread, sem_t *held, sem_t *release);

// The same, when `thread` is about to release the registry lock: it parks
// still holding it.
void hold_registry_unlock(pthread_t thread, sem_t *held, sem_t *release);

// For a prepare handler: the first time it is called, lets a thread waiting
// on `go` start, and returns true once that thread has posted `held` (parked
// where the test wants it); every later call returns false at once.
bool hand_over_once(sem_t *go, sem_t *held);

#endif
