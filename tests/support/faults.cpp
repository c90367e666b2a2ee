#include "faults.h"

#include <stdlib.h>

#include <atomic>

#include "trace.h"

extern "C" {
void *__real_malloc(size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
int __real_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
}

namespace {

std::atomic<int> mallocs_to_fail{0};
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

}  // namespace

void fail_next_mallocs(int count) {
    mallocs_to_fail.store(count);
}

void learn_registry_lock() {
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

extern "C" {

void *__wrap_malloc(size_t size) {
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
    if (hold.armed.load() && pthread_equal(hold.thread, pthread_self()) != 0) {
        hold.armed.store(false);
        sem_post(hold.held);
        while (sem_wait(hold.release) != 0) {
        }
    }
    return rc;
}

int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    if (mutex == registry_lock.load()) {
        trace(ev_lock_reinit);
    }
    return __real_pthread_mutex_init(mutex, attr);
}
}
