// SPDX-License-Identifier: MIT
#include "faults.h"

#include <stdlib.h>

#include <atomic>

#include "trace.h"

extern "C" {
void *__real_malloc(size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);
int __real_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
}

namespace {

std::atomic<int> mallocs_to_fail{0};
std::atomic<void *> served_memory{nullptr};
std::atomic<bool> learning{false};
std::atomic<pthread_mutex_t *> registry_lock{nullptr};
std::atomic<long> lock_calls{0};

struct hold_request {
    std::atomic<bool> armed;
    pthread_t thread;
    sem_t *held;
    sem_t *release;
};
hold_request hold{};
hold_request hold_unlock{};

void *idle(void *arg) {
    return arg;
}

// Parks the calling thread once if `request` names it.
void park_if_asked(hold_request &request) {
    if (request.armed.load() && pthread_equal(request.thread, pthread_self()) != 0) {
        request.armed.store(false);
        sem_post(request.held);
        while (sem_wait(request.release) != 0) {
        }
    }
}

}  // namespace

void fail_next_mallocs(int count) {
    mallocs_to_fail.store(count);
}

bool hand_over_once(sem_t *go, sem_t *held) {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) {
        return false;
    }
    sem_post(go);
    while (sem_wait(held) != 0) {
    }
    return true;
}

void serve_next_malloc(void *memory) {
    served_memory.store(memory);
}

void learn_registry_lock() {
    // The registry takes no lock while the process has one thread.
    pthread_t other{};
    if (pthread_create(&other, nullptr, idle, nullptr) == 0) {
        pthread_join(other, nullptr);
    }
    learning.store(true);
    pthread_atfork(nullptr, nullptr, nullptr);
    learning.store(false);
}

long registry_lock_calls() {
    return lock_calls.load();
}

void hold_registry_lock(pthread_t thread, sem_t *held, sem_t *release) {
    hold.thread = thread;
    hold.held = held;
    hold.release = release;
    hold.armed.store(true);
}

void hold_registry_unlock(pthread_t thread, sem_t *held, sem_t *release) {
    hold_unlock.thread = thread;
    hold_unlock.held = held;
    hold_unlock.release = release;
    hold_unlock.armed.store(true);
}

extern "C" {

void *__wrap_malloc(size_t size) {
    void *served = served_memory.exchange(nullptr);
    if (served != nullptr) {
        return served;
    }
    int left = mallocs_to_fail.load();
    while (left > 0) {
        if (mallocs_to_fail.compare_exchange_weak(left, left - 1)) {
            return nullptr;
        }
    }
    return __real_malloc(size);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (learning.load() && registry_lock.load() == nullptr) {
        registry_lock.store(mutex);
    }
    int rc = __real_pthread_mutex_lock(mutex);
    if (mutex != registry_lock.load()) {
        return rc;
    }
    lock_calls.fetch_add(1);
    park_if_asked(hold);
    return rc;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex) {
    if (mutex == registry_lock.load()) {
        park_if_asked(hold_unlock);
    }
    return __real_pthread_mutex_unlock(mutex);
}

int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    if (mutex == registry_lock.load()) {
        trace(ev_lock_reinit);
    }
    return __real_pthread_mutex_init(mutex, attr);
}
}
