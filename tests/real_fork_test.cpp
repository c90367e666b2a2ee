// SPDX-License-Identifier: MIT
// The unit over the port for Linux with the GNU C library, with real
// duplication: the child sends its trace through a pipe, the parent waits for
// it within a time limit.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "ptfork.h"
#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"
#include "support/trace.h"

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void *dso_handle);
extern "C" void *__dso_handle;

namespace {

using events = std::vector<int>;

enum : int { P1 = 11, P2, P3, A1 = 21, A2, A3, C1 = 31, C2, C3 };
enum : int { libc_prepare = 41, libc_parent, libc_child };

using RealFork = FreshRegistry;

TEST_F(RealFork, BothProcessesRunTheirHandlersInTheStandardOrder) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(__pthread_atfork(mark<P2>, mark<A2>, mark<C2>), 0);
    fork_outcome out = fork_and_collect();
    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished);
    EXPECT_EQ(out.parent, (events{P2, P1, A1, A2}));
    EXPECT_EQ(out.child, (events{P2, P1, C1, C2}));
}

// The C library's own handlers run inside the duplication, so ours nest around
// them in both processes.
TEST_F(RealFork, OurHandlersNestAroundTheCLibrarysOwn) {
    ASSERT_EQ(__register_atfork(mark<libc_prepare>, mark<libc_parent>, mark<libc_child>,
                                static_cast<void *>(&__dso_handle)),
              0);
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    fork_outcome out = fork_and_collect();
    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished);
    EXPECT_EQ(out.parent, (events{P1, libc_prepare, libc_parent, A1}));
    EXPECT_EQ(out.child, (events{P1, libc_prepare, libc_child, C1}));
}

void record_third_once() {
    static bool done = false;
    if (!done) {
        done = true;
        trace(P3 + 100);
        if (pthread_atfork(mark<P3>, mark<A3>, mark<C3>) != 0) {
            trace(-1);
        }
    }
}

TEST_F(RealFork, HandlersRecordedDuringTheCallJoinTheWalksThatFollow) {
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    ASSERT_EQ(pthread_atfork(record_third_once, mark<A2>, mark<C2>), 0);
    fork_outcome first = fork_and_collect();
    ASSERT_TRUE(first.child_finished);
    EXPECT_EQ(first.parent, (events{P3 + 100, P1, A1, A2, A3}));
    EXPECT_EQ(first.child, (events{P3 + 100, P1, C1, C2, C3}));
    fork_outcome second = fork_and_collect();
    ASSERT_TRUE(second.child_finished);
    EXPECT_EQ(second.parent, (events{P3, P1, A1, A2, A3}));
    EXPECT_EQ(second.child, (events{P3, P1, C1, C2, C3}));
}

// A parent handler that forks again and a child handler that registers and
// forks: none of them waits on a lock its own fork holds. Only the first
// handler to get there in each line of processes forks, so nesting stays
// shallow; the flag is inherited by every process made after it is set.
constexpr int grandchild_ok = 1000;
bool forked = false;

void fork_and_reap() {
    forked = true;
    pid_t pid = fork();
    if (pid == 0) {
        _exit(7);
    }
    if (exits_with(pid, 7)) {
        trace(grandchild_ok);
    }
}

void parent_forks_once() {
    trace(A1);
    if (!forked) {
        fork_and_reap();
    }
}

void child_registers_and_forks() {
    trace(C1);
    if (!forked && pthread_atfork(nullptr, nullptr, mark<C2>) == 0) {
        fork_and_reap();
    }
}

TEST_F(RealFork, HandlersMayForkAndRegisterWithoutDeadlock) {
    ASSERT_EQ(pthread_atfork(mark<P1>, parent_forks_once, child_registers_and_forks), 0);
    fork_outcome out = fork_and_collect();
    ASSERT_GT(out.pid, 0);
    ASSERT_TRUE(out.child_finished);
    // Parent: A1 forks, and that fork runs P1 and A1 again around its own
    // duplication before A1 reaps the new process.
    EXPECT_EQ(out.parent, (events{P1, A1, P1, A1, grandchild_ok}));
    // Child: C1 registers C2, appended behind the running walk so it runs
    // last, and forks; that fork runs P1 and A1 in the child.
    EXPECT_EQ(out.child, (events{P1, C1, P1, A1, grandchild_ok, C2}));
}

// A real failure of the duplication: a seccomp filter makes every way of
// creating a process fail with EAGAIN.
#if defined(__x86_64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned this_audit_arch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned this_audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_S390X;
#endif

// Newer architectures have only the clone calls.
constexpr long duplicating_calls[] = {
    SYS_clone,
    SYS_clone3,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
};
constexpr unsigned n_calls = sizeof duplicating_calls / sizeof duplicating_calls[0];

// Returns 0, or the errno of the call that refused the filter.
int refuse_new_processes() {
    constexpr unsigned refuse = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
    sock_filter filter[5 + n_calls + 1] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Each comparison jumps over the ones after it and the final allow.
    for (unsigned i = 0; i < n_calls; ++i) {
        filter[4 + i] =
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(duplicating_calls[i]),
                     static_cast<unsigned char>(n_calls - i), 0);
    }
    filter[4 + n_calls] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[5 + n_calls] = BPF_STMT(BPF_RET | BPF_K, refuse);
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return errno;
    }
    return 0;
}

void parent_sets_einval() {
    trace(A1);
    errno = EINVAL;
}

constexpr int filter_failed = 2000;

void fork_under_refusal() {
    trace_take();
    if (pthread_atfork(mark<P1>, parent_sets_einval, mark<C1>) != 0) {
        trace(-2);
        return;
    }
    if (int refused = refuse_new_processes(); refused != 0) {
        trace(filter_failed);
        trace(refused);
        return;
    }
    errno = 0;
    pid_t pid = fork();
    int cause = errno;
    if (pid == 0) {
        _exit(9);  // the filter let a process through
    }
    trace(pid);
    trace(cause);
}

TEST_F(RealFork, AKernelRefusalReportsItsErrnoAfterTheParentHandlers) {
    // The filter is irrevocable, so it goes into a process of its own.
    fork_outcome out = fork_and_collect(fork_under_refusal);
    ASSERT_TRUE(out.child_finished);
    if (out.child == events{filter_failed, EINVAL}) {
        // qemu-user refuses every filter, to keep the calls it needs itself.
        GTEST_SKIP() << "this system refuses seccomp filters (EINVAL), as qemu-user does";
    }
    // Prepare and parent handlers ran, the child handler did not, and errno
    // is the kernel's EAGAIN although the parent handler set EINVAL.
    EXPECT_EQ(out.child, (events{P1, A1, -1, EAGAIN}));
}

// Another thread holds the registry lock at the moment of duplication. The new
// process must not inherit it held: its first registration and fork go through.
sem_t go, held, release;

void *registering_thread(void *) {
    while (sem_wait(&go) != 0) {
    }
    if (pthread_atfork(nullptr, nullptr, mark<C3>) != 0) {
        trace(-1);
    }
    return nullptr;
}

void prepare_hands_lock_to_other_thread() {
    if (hand_over_once(&go, &held)) {
        trace(P1);
    }
}

void child_uses_registry() {
    if (pthread_atfork(nullptr, nullptr, nullptr) == 0) {
        trace(C2);
    }
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    if (pid > 0 && wait_bounded(pid, child_time_limit, &status)) {
        trace(grandchild_ok);
    }
}

TEST_F(RealFork, TheNewProcessRecoversALockHeldByAnotherThread) {
    ASSERT_EQ(sem_init(&go, 0, 0), 0);
    ASSERT_EQ(sem_init(&held, 0, 0), 0);
    ASSERT_EQ(sem_init(&release, 0, 0), 0);
    ASSERT_EQ(pthread_atfork(prepare_hands_lock_to_other_thread, nullptr, mark<C1>), 0);
    pthread_t other{};
    ASSERT_EQ(pthread_create(&other, nullptr, registering_thread, nullptr), 0);
    hold_registry_lock(other, &held, &release);

    fork_outcome out = fork_and_collect(child_uses_registry);
    sem_post(&release);
    ASSERT_EQ(pthread_join(other, nullptr), 0);

    ASSERT_GT(out.pid, 0);
    EXPECT_TRUE(out.child_finished) << "the new process hung on the inherited lock";
    EXPECT_EQ(out.parent, events{P1});
    // C3 was being linked by the other thread, which does not exist here:
    // the new process links it, before its child handlers run.
    EXPECT_EQ(out.child, (events{P1, C1, C3, C2, grandchild_ok}));
}

}  // namespace

namespace {

// A thread asleep waiting for the registry lock, which another thread holds,
// gets a signal whose handler forks. In the new process the holder is gone;
// the waiter returns from the handler into its wait, which the kernel
// restarts: it must find the lock free and its registration must go through.
// The new process: the holder's registration was finished there, and its one
// thread has made the registration it was waiting to make.
void check_the_waiters_new_process(int result) {
    trace_take();
    fork_outcome again = fork_and_collect();
    bool ok = result == 0 && again.child_finished && again.parent == events{P3, P1, A1, A2, A3} &&
              again.child == events{P3, P1, C1, C3};
    _exit(ok ? 0 : 1);
}

const waiter_scene scene = {mark<A2>, mark<P3>, mark<A3>,
                            mark<C3>, nullptr,  check_the_waiters_new_process};

}  // namespace

TEST_F(RealFork, AWaiterThatForksFromASignalHandlerFindsTheLockFreeInItsNewProcess) {
#if defined(__SANITIZE_THREAD__)
    // The waiter sleeps in a system call, where ThreadSanitizer holds the
    // signal back until it returns: the handler would never run in the wait.
    GTEST_SKIP() << "ThreadSanitizer delivers signals late, inside its own runtime";
#endif
    ASSERT_EQ(pthread_atfork(mark<P1>, mark<A1>, mark<C1>), 0);
    pid_t child = -1;
    ASSERT_STREQ(send_the_waiter_into_fork(&scene, &child), "");
    int status = 0;
    bool ended = wait_bounded(child, child_time_limit, &status);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    int result = -1;
    ASSERT_TRUE(end_the_scene(&result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(ended) << "the new process hung waiting for a lock nobody there holds";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
