// SPDX-License-Identifier: MIT
#include "faults.h"

#include "process.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

extern "C" {
// Steers what malloc returns and stops a thread at its first touch of a protected page, so tests
// can meet pthread_atfork and fork mid-call. The malloc wrapper hands a chosen thread the trap
// page; touching it raises SIGSEGV, and the handler parks that thread on a semaphore until
// released. The lock holder is built on that, and the scene adds a waiter that SIGUSR1 makes fork
// from inside its own pthread_atfork call. All of this lives in file globals, so one trap and one
// scene exist at a time.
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
std::atomic<int> trap_echo{0};

bool in_trap(const void *address) {
    const auto *a = static_cast<const char *>(address);
    return the_trap.pages != nullptr && a >= the_trap.pages && a < the_trap.pages + the_trap.size;
}

// Returning reruns the faulting instruction: it succeeds once the page is open, or kills the
// process once the default action is back.
void on_fault(int /*sig*/, siginfo_t *info, void * /*context*/) {
    if (!in_trap(info->si_addr)) {
        signal(SIGSEGV, SIG_DFL);  // a real fault: let it kill the process
        return;
    }
    // The thread test comes first, so a fault in another thread does not use up the single
    // parking.
    bool parks =
        pthread_equal(pthread_self(), the_trap.thread) != 0 && !the_trap.parked.exchange(true);
    if (parks) {
        sem_post(the_trap.held);
        while (sem_wait(the_trap.release) != 0) {
        }
    }
    mprotect(the_trap.pages, static_cast<size_t>(the_trap.size), PROT_READ | PROT_WRITE);
    // With the signal in this handler's mask, the raise stays pending until the handler returns,
    // and is delivered before the faulting access is retried.
    if (int echo = trap_echo.load(); echo != 0 && !parks) {
        raise(echo);
    }
}

void catch_faults(int held_back) {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (held_back != 0) {
        sigaddset(&action.sa_mask, held_back);
    }
    sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace

void fail_next_mallocs(int count) {
    mallocs_to_fail.store(count);
}

bool hand_over_once(sem_t *go, sem_t *held) {
    static std::atomic<bool> done{false};
    // The exchange lets one caller through, even when several arrive together.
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
    // Set before the pointer: a malloc that sees the pointer then also sees whose it is.
    served_thread = thread;
    served_to_thread.store(memory);
}

char *trap_pages(pthread_t thread, sem_t *held, sem_t *release) {
    long size = sysconf(_SC_PAGESIZE);
    // Two pages are mapped but the trap covers the first, so a block running past it stays in
    // mapped memory.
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
    the_trap.parked.store(false);
    catch_faults(trap_echo.load());
    return the_trap.pages;
}

void raise_on_trap(int signo) {
    trap_echo.store(signo);
    catch_faults(signo);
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

namespace {

void *register_and_park(void *arg) {
    auto *holder = static_cast<lock_holder *>(arg);
    while (sem_wait(&holder->go) != 0) {
    }
    pthread_atfork(nullptr, holder->parent, nullptr);
    return nullptr;
}

}  // namespace

bool start_lock_holder(lock_holder *holder, void (*parent)()) {
    holder->parent = parent;
    sem_init(&holder->go, 0, 0);
    sem_init(&holder->held, 0, 0);
    sem_init(&holder->release, 0, 0);
    if (pthread_create(&holder->thread, nullptr, register_and_park, holder) != 0) {
        return false;
    }
    // Needs the thread's id, so it follows pthread_create; it precedes the go, or the registration
    // could allocate before the trap is set.
    hold_registry_lock(holder->thread, &holder->held, &holder->release);
    sem_post(&holder->go);
    while (sem_wait(&holder->held) != 0) {
    }
    return true;
}

bool release_lock_holder(lock_holder *holder) {
    sem_post(&holder->release);
    return pthread_join(holder->thread, nullptr) == 0;
}

namespace {

// The scene being played, and where it stands.
const waiter_scene *the_scene = nullptr;
lock_holder scene_holder;
pthread_t scene_waiter;
std::atomic<pid_t> scene_waiter_tid{0};
std::atomic<pid_t> scene_child{-1};
std::atomic<int> scene_result{-1};
volatile sig_atomic_t in_new_process = 0;

void fork_from_the_waiter(int /*sig*/) {
    // The interrupted pthread_atfork must not find errno changed by fork.
    int saved = errno;
    pid_t pid = fork();
    if (pid == 0) {
        in_new_process = 1;
        if (the_scene->forked != nullptr) {
            the_scene->forked();
        }
    } else {
        // A failed fork stores -1, which the polling loop cannot tell from no fork yet, so it runs
        // to its limit.
        scene_child.store(pid);
    }
    errno = saved;
}

void *wait_for_the_lock(void * /*arg*/) {
    scene_waiter_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    // Both processes return from this one call, since the child resumes where the signal
    // interrupted it; the flag tells them apart.
    int result = pthread_atfork(the_scene->prepare, the_scene->parent, the_scene->child);
    if (in_new_process != 0) {
        the_scene->in_new_process(result);
        _exit(4);
    }
    scene_result.store(result);
    return nullptr;
}

}  // namespace

// Returns an empty string on success, otherwise what went wrong.
const char *send_the_waiter_into_fork(const waiter_scene *scene, pid_t *child) {
    the_scene = scene;
    struct sigaction action = {};
    action.sa_handler = fork_from_the_waiter;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0 ||
        !start_lock_holder(&scene_holder, scene->holder_parent) ||
        pthread_create(&scene_waiter, nullptr, wait_for_the_lock, nullptr) != 0) {
        return "the threads did not start";
    }
    if (!sleeps_a_while(scene_waiter_tid)) {
        return "the waiter never slept on the lock";
    }
    pthread_kill(scene_waiter, SIGUSR1);
    for (int i = 0; i < 5000 && scene_child.load() < 0; ++i) {
        usleep(1000);
    }
    *child = scene_child.load();
    return *child > 0 ? "" : "the signal handler did not fork";
}

bool end_the_scene(int *result) {
    // Releasing comes first, because the waiter cannot finish while the holder is parked.
    bool released = release_lock_holder(&scene_holder);
    bool joined = pthread_join(scene_waiter, nullptr) == 0;
    *result = scene_result.load();
    return released && joined;
}

extern "C" {

void *__wrap_malloc(size_t size) {
    // A served block takes precedence and leaves the failure count untouched.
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
        // A failed exchange reloads left: with 2 to fail, two racing callers take 2 to 1 and 1 to
        // 0, and a third gets real memory.
        if (mallocs_to_fail.compare_exchange_weak(left, left - 1)) {
            return nullptr;
        }
    }
    return __real_malloc(size);
}
}
