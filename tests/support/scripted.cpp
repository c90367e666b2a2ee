// SPDX-License-Identifier: MIT
// Scripted platform: see scripted.h.

#include "scripted.h"

#include <errno.h>

#include <atomic>

#include "platform/platform.h"

namespace {

struct scripted_result {
    pid_t pid;
    int error;
};

constexpr int scripted_capacity = 64;
constexpr scripted_result scripted_initial = {4242, 0};

scripted_result queue[scripted_capacity];
int queue_head = 0;
int queue_tail = 0;
scripted_result fallback = scripted_initial;
std::atomic<scripted_observer> observer{nullptr};
std::atomic<long> fork_calls{0};
std::atomic<const void *> unkeepable{nullptr};

void report(scripted_call call) {
    scripted_observer current = observer.load(std::memory_order_acquire);
    if (current != nullptr) {
        current(call);
    }
}

}  // namespace

void scripted_set_observer(scripted_observer next) {
    observer.store(next, std::memory_order_release);
}

bool scripted_push(pid_t pid, int error) {
    if (queue_head == queue_tail) {
        queue_head = queue_tail = 0;
    }
    if (queue_tail == scripted_capacity) {
        return false;
    }
    queue[queue_tail++] = {pid, error};
    return true;
}

void scripted_set_default(pid_t pid, int error) {
    fallback = {pid, error};
}

void scripted_set_unkeepable(const void *address) {
    unkeepable.store(address, std::memory_order_release);
}

void scripted_reset(void) {
    queue_head = queue_tail = 0;
    fallback = scripted_initial;
    fork_calls.store(0);
    unkeepable.store(nullptr);
}

long scripted_fork_calls(void) {
    return fork_calls.load();
}

extern "C" {

pid_t __fork(void) noexcept {
    fork_calls.fetch_add(1, std::memory_order_relaxed);
    report(scripted_fork);
    scripted_result result = queue_head < queue_tail ? queue[queue_head++] : fallback;
    if (result.pid < 0) {
        errno = result.error;
    }
    return result.pid;
}

void __pthread_reset_main_thread(void) noexcept {
    report(scripted_reset_main_thread);
}

void __fresetlockfiles(void) noexcept {
    report(scripted_reset_lock_files);
}

// The tests play both sides of a duplication in one process, with threads
// of their own: fork recovers as in a threaded one, and holds signals back
// as where the C library's fork does.
bool __pthread_threaded(void) noexcept {
    return true;
}

bool __pthread_hold_across_fork(void) noexcept {
    return true;
}

// Every handler a test records is in the test's own program, which stays;
// only the one a test names cannot be kept.
bool __pthread_keep_code(const void *prepare, const void *parent, const void *child) noexcept {
    const void *refused = unkeepable.load(std::memory_order_acquire);
    return refused == nullptr || (prepare != refused && parent != refused && child != refused);
}
}
