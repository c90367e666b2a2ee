// SPDX-License-Identifier: MIT
#include "faults.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void *__real_malloc(size_t size);
}

namespace {

std::atomic<int> mallocs_to_fail{0};
std::atomic<void *> served_memory{nullptr};
std::atomic<void *> served_to_thread{nullptr};
pthread_t served_thread{};

struct trap {
    char *pages;
    long size;
    pthread_t thread;
    sem_t *held;
    sem_t *release;
    std::atomic<bool> parked;
};
trap the_trap{};

bool in_trap(const void *address) {
    const auto *a = static_cast<const char *>(address);
    return the_trap.pages != nullptr && a >= the_trap.pages && a < the_trap.pages + the_trap.size;
}

void on_fault(int /*sig*/, siginfo_t *info, void * /*context*/) {
    if (!in_trap(info->si_addr)) {
        signal(SIGSEGV, SIG_DFL);  // a real fault: let it kill the process
        return;
    }
    if (pthread_equal(pthread_self(), the_trap.thread) != 0 && !the_trap.parked.exchange(true)) {
        sem_post(the_trap.held);
        while (sem_wait(the_trap.release) != 0) {
        }
    }
    mprotect(the_trap.pages, static_cast<size_t>(the_trap.size), PROT_READ | PROT_WRITE);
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

void serve_next_malloc_to(pthread_t thread, void *memory) {
    served_thread = thread;
    served_to_thread.store(memory);
}

char *trap_pages(pthread_t thread, sem_t *held, sem_t *release) {
    long size = sysconf(_SC_PAGESIZE);
    void *pages = mmap(nullptr, static_cast<size_t>(2 * size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        abort();
    }
    the_trap.pages = static_cast<char *>(pages);
    the_trap.size = size;
    the_trap.thread = thread;
    the_trap.held = held;
    the_trap.release = release;
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    return the_trap.pages;
}

void arm_trap() {
    mprotect(the_trap.pages, static_cast<size_t>(the_trap.size), PROT_NONE);
}

long trap_page_size() {
    return sysconf(_SC_PAGESIZE);
}

void hold_registry_lock(pthread_t thread, sem_t *held, sem_t *release) {
    char *pages = trap_pages(thread, held, release);
    serve_next_malloc_to(thread, pages);
    arm_trap();
}

extern "C" {

void *__wrap_malloc(size_t size) {
    void *served = served_memory.exchange(nullptr);
    if (served != nullptr) {
        return served;
    }
    if (served_to_thread.load() != nullptr && pthread_equal(pthread_self(), served_thread) != 0) {
        if (void *mine = served_to_thread.exchange(nullptr)) {
            return mine;
        }
    }
    int left = mallocs_to_fail.load();
    while (left > 0) {
        if (mallocs_to_fail.compare_exchange_weak(left, left - 1)) {
            return nullptr;
        }
    }
    return __real_malloc(size);
}
}
