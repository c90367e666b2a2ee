// SPDX-License-Identifier: MIT
// A signal handler that forks, arriving at every instruction of a fork or a
// registration in progress.
//
// A traced process is single-stepped from the entry of fork (or
// pthread_atfork) and, at step k, let go with SIGALRM; its handler forks. One
// trial per k, each in a process of its own, from the entry to the duplication
// (for fork) or to the return (for pthread_atfork). Every process that comes
// out of a trial (the handler's new process returns from the handler and goes
// on too) checks that its registry is whole by forking once more, and every
// process is waited for within a time limit: a hang fails the trial.

#include <elf.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/faults.h"
#include "support/fresh.h"
#include "support/process.h"

namespace {

// What is stepped through, and what the signal handler does: fork during a
// fork or a registration, or register during a registration.
enum target { target_fork, target_atfork, target_atfork_nested };

struct signal_case {
    const char *name;
    target what;
    bool threaded;  // an idle second thread exists
};

void PrintTo(const signal_case &c, std::ostream *os) {
    *os << c.name;
}

// A small record of the handlers that ran, safe to write from a signal handler.
enum : int { P1 = 1, P2, P3, A1, A2, A3, C1, C2, C3 };
volatile int ran[16];
volatile int ran_count = 0;

template <int Id>
void note() {
    if (ran_count < 16) {
        ran[ran_count] = Id;
    }
    ran_count = ran_count + 1;
}

bool same_ids(const volatile int *ids, int count, std::initializer_list<int> expected) {
    if (count != static_cast<int>(expected.size())) {
        return false;
    }
    int i = 0;
    for (int id : expected) {
        if (ids[i++] != id) {
            return false;
        }
    }
    return true;
}

bool ran_exactly(std::initializer_list<int> expected) {
    return same_ids(ran, ran_count, expected);
}

volatile sig_atomic_t alarms = 0;
pid_t handler_child = 0;  // in the traced process: the handler's new process

// What the handler's own fork ran, on this side of it. It must never run part
// of a registration that the signal interrupted.
volatile int handler_ran[4];
volatile int handler_ran_count = 0;
volatile bool in_handler_child = false;

void on_alarm(int /*sig*/) {
    int saved = errno;
    alarms = alarms + 1;
    int first = ran_count;
    pid_t pid = fork();
    if (pid > 0) {
        handler_child = pid;
    }
    in_handler_child = pid == 0;
    for (int i = first; i < ran_count && i < 16; ++i) {
        if (handler_ran_count < 4) {
            handler_ran[handler_ran_count] = ran[i];
        }
        handler_ran_count = handler_ran_count + 1;
    }
    errno = saved;  // the new process returns from here too, and goes on
}

bool handler_ran_exactly(std::initializer_list<int> expected) {
    return same_ids(handler_ran, handler_ran_count, expected);
}

// The registration under way when the signal came (P2, A2, C2) ran wholly or
// not at all in the handler's fork, on each side.
bool handler_fork_was_whole(bool registration_under_way) {
    if (in_handler_child) {
        return handler_ran_exactly({P1, C1}) ||
               (registration_under_way && handler_ran_exactly({P2, P1, C1, C2}));
    }
    return handler_ran_exactly({P1, A1}) ||
           (registration_under_way && handler_ran_exactly({P2, P1, A1, A2}));
}

// The handler of target_atfork_nested: a registration made on the thread that
// is inside pthread_atfork, from a block of its own (the allocator is not
// reentrant).
alignas(16) char handler_block[64];
void on_alarm_registers(int /*sig*/) {
    alarms = alarms + 1;
    serve_next_malloc(handler_block);
    if (pthread_atfork(note<P3>, note<A3>, note<C3>) != 0) {
        alarms = alarms + 100;
    }
}

// ids[from], ids[from + 1] are `a` and `b`, in either order.
bool pair_at(int from, int a, int b) {
    return (ran[from] == a && ran[from + 1] == b) || (ran[from] == b && ran[from + 1] == a);
}

// Both registrations are whole after a registration made by a signal handler
// inside another: their relative order may differ from list to list, but no
// node of either is lost, and the first registration keeps its place.
bool both_registrations_whole() {
    ran_count = 0;
    pid_t pid = fork();
    bool prepares = ran_count >= 3 && pair_at(0, P2, P3) && ran[2] == P1;
    if (pid == 0) {
        _exit(prepares && ran_count == 6 && ran[3] == C1 && pair_at(4, C2, C3) ? 0 : 1);
    }
    return exits_with(pid, 0) && prepares && ran_count == 6 && ran[3] == A1 && pair_at(4, A2, A3);
}

// Served to the registration under test with another thread running, so that
// the signal never finds it inside the C library's allocator: a fork there
// waits on the allocator's lock, with or without this library.
alignas(16) char served_block[64];

// The registry of this process is whole: one more fork runs each recorded
// handler once, in order, in both processes.
bool registry_is_whole(bool second_triple) {
    ran_count = 0;
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = second_triple ? ran_exactly({P2, P1, C1, C2}) : ran_exactly({P1, C1});
        _exit(ok ? 0 : 1);
    }
    bool ok = second_triple ? ran_exactly({P2, P1, A1, A2}) : ran_exactly({P1, A1});
    return exits_with(pid, 0) && ok;
}

// Asked without reaping it, so that a wait for it still finds it.
bool is_my_child(pid_t pid) {
    siginfo_t info{};
    int r = 0;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    return r == 0 || errno != ECHILD;
}

sem_t never;
void *idle(void *) {
    while (sem_wait(&never) != 0) {
    }
    return nullptr;
}

// The traced process. It stops itself just before the call under test.
[[noreturn]] void traced(const signal_case &c) {
    bool ok = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
    signal(SIGALRM, c.what == target_atfork_nested ? on_alarm_registers : on_alarm);
    ok = pthread_atfork(note<P1>, note<A1>, note<C1>) == 0 && ok;
    if (c.threaded) {
        pthread_t other{};
        ok = sem_init(&never, 0, 0) == 0 && pthread_create(&other, nullptr, idle, nullptr) == 0 &&
             ok;
    }
    // Bind the call's lazily bound slots now, so that the steps are its own.
    pid_t warm = fork();
    if (warm == 0) {
        _exit(0);
    }
    ok = exits_with(warm, 0) && pthread_atfork(nullptr, nullptr, nullptr) == 0 && ok;
    raise(SIGSTOP);

    if ((c.what == target_atfork && c.threaded) || c.what == target_atfork_nested) {
        serve_next_malloc(served_block);
    }
    if (c.what == target_fork) {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(registry_is_whole(false) ? 0 : 1);
        }
        // A signal handled after the duplication is handled in this process
        // only: the handler's new process is then a copy of this one, and the
        // child above is not its own. Where the signal came first, that child
        // is its own, may have exited already, and is waited for below.
        bool not_mine = in_handler_child && !is_my_child(pid);
        ok = (not_mine || exits_with(pid, 0)) && ok;
    } else {
        ok = pthread_atfork(note<P2>, note<A2>, note<C2>) == 0 && ok;
    }
    if (c.what == target_atfork_nested) {
        ok = alarms == 1 && both_registrations_whole() && ok;
        _exit(ok ? 0 : 1);
    }
    ok = alarms == 1 && handler_fork_was_whole(c.what == target_atfork) && ok;
    ok = registry_is_whole(c.what == target_atfork) && ok;
    if (handler_child > 0) {
        ok = exits_with(handler_child, 0) && ok;
    }
    _exit(ok ? 0 : 1);
}

struct regs_view {
    unsigned long pc;
    unsigned long sp;
};

bool read_regs(pid_t pid, regs_view *out) {
#if defined(__x86_64__) || defined(__i386__)
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
#if defined(__x86_64__)
    *out = {regs.rip, regs.rsp};
#else
    *out = {static_cast<unsigned long>(regs.eip), static_cast<unsigned long>(regs.esp)};
#endif
#else
    // The general registers as the kernel's NT_PRSTATUS set lays them out.
#if defined(__aarch64__)
    user_regs_struct regs{};  // x0..x30, sp, pc, pstate
#elif defined(__arm__)
    user_regs regs{};  // r0..r15 (sp is r13, pc r15), cpsr, orig_r0
#elif defined(__riscv)
    unsigned long regs[32]{};  // pc, ra, sp, ...
#elif defined(__powerpc64__)
    unsigned long regs[48]{};  // r0..r31 (sp is r1), nip, msr, ...
#elif defined(__s390x__)
    unsigned long regs[27]{};  // psw mask, psw address, r0..r15 (sp is r15), ...
#endif
    iovec io{&regs, sizeof regs};
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void *>(NT_PRSTATUS), &io) != 0) {
        return false;
    }
#if defined(__aarch64__)
    *out = {regs.pc, regs.sp};
#elif defined(__arm__)
    *out = {regs.uregs[15], regs.uregs[13]};
#elif defined(__riscv)
    *out = {regs[0], regs[2]};
#elif defined(__powerpc64__)
    *out = {regs[32], regs[1]};
#elif defined(__s390x__)
    *out = {regs[1], regs[17]};
#endif
#endif
    return true;
}

bool step(pid_t pid) {
    int status = 0;
    return ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
}

unsigned long address_of(target what) {
    return what == target_fork ? reinterpret_cast<unsigned long>(&fork)
                               : reinterpret_cast<unsigned long>(&pthread_atfork);
}

// Where a trial stops stepping: fork, at the entry of the duplication;
// pthread_atfork, once it has returned.
bool past_the_end(target what, const regs_view &now, unsigned long entry_sp) {
    if (what == target_fork) {
        return now.pc == reinterpret_cast<unsigned long>(&__fork);
    }
    return now.sp > entry_sp;
}

constexpr long max_steps = 200000;

struct trial {
    bool set_up;     // the traced process reached the call
    long steps;      // steps taken inside the call before the signal
    bool ended;      // the call's end came first (no signal was sent in it)
    bool succeeded;  // the traced process and all of its own exited 0 in time
    int status;      // the traced process's wait status, when it ended in time
};

// Steps `limit` instructions into the call, or to its end, then lets the
// traced process go with SIGALRM (or, at the end, with nothing).
trial run_trial(const signal_case &c, long limit) {
    trial t{false, 0, false, false, -1};
    pid_t pid = fork();
    if (pid == 0) {
        traced(c);
    }
    // Other signals (the warm-up's SIGCHLD) stop it on their way too: pass
    // them on until it stops itself.
    int status = 0;
    for (;;) {
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
            return t;
        }
        if (WSTOPSIG(status) == SIGSTOP) {
            break;
        }
        // ptrace takes the signal to deliver in its pointer argument.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(long{WSTOPSIG(status)}));
    }
    regs_view now{};
    long n = 0;
    while (read_regs(pid, &now) && now.pc != address_of(c.what) && n++ < max_steps && step(pid)) {
    }
    unsigned long entry_sp = now.sp;
    t.set_up = now.pc == address_of(c.what);
    if (t.set_up) {
        while (t.steps < limit && step(pid) && read_regs(pid, &now)) {
            if (past_the_end(c.what, now, entry_sp)) {
                t.ended = true;
                break;
            }
            ++t.steps;
        }
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void *>(t.ended ? 0L : long{SIGALRM}));
    t.succeeded = t.ended ? (kill(pid, SIGKILL), waitpid(pid, &status, 0), true)
                          : wait_bounded(pid, child_time_limit, &status) && WIFEXITED(status) &&
                                WEXITSTATUS(status) == 0;
    t.status = status;
    return t;
}

// Why this system cannot single-step a traced process, or nullptr if it can.
const char *why_no_stepping() {
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(errno == ENOSYS ? 2 : 3);
        }
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || !wait_bounded(pid, child_time_limit, &status)) {
        return "the probe of ptrace did not stop in time";
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 2
                   ? "ptrace is not implemented here (qemu-user does not implement it)"
                   : "ptrace is refused here";
    }
    regs_view now{};
    bool can = read_regs(pid, &now) && step(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return can ? nullptr : "this kernel cannot single-step a traced process on this architecture";
}

struct SignalFork : FreshRegistry, ::testing::WithParamInterface<signal_case> {};

TEST_P(SignalFork, AHandlerForkingAtAnyInstructionNeverHangs) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds signals back until its runtime reaches a point of
    // its own choosing, and its runtime is not safe to fork from there: the
    // steps would be its, not the library's.
    GTEST_SKIP() << "ThreadSanitizer delivers signals late, inside its own runtime";
#endif
    if (const char *why = why_no_stepping()) {
        GTEST_SKIP() << why;
    }
    const signal_case &c = GetParam();
    // How many instructions the call takes before its end.
    trial whole = run_trial(c, max_steps);
    ASSERT_TRUE(whole.set_up) << "the traced process never reached the call";
    ASSERT_TRUE(whole.ended) << "the call did not end within " << max_steps << " steps";
    ASSERT_GT(whole.steps, 0);
    // Every instruction where the optimised library runs; under a sanitizer,
    // whose runtime takes thousands, an even spread of about 400 of them.
    long stride = whole.steps / 400 + 1;
    long tried = 0;
    for (long k = 0; k < whole.steps; k += stride) {
        trial t = run_trial(c, k);
        ASSERT_TRUE(t.set_up && !t.ended) << "step " << k;
        ASSERT_TRUE(t.succeeded) << "a fork from a signal handler at step " << k << " of "
                                 << whole.steps << " hung or broke the registry (wait status "
                                 << t.status << ")";
        ++tried;
    }
    RecordProperty("instructions", std::to_string(whole.steps));
    RecordProperty("trials", std::to_string(tried));
}

const signal_case signal_cases[] = {
    {"OneThreadFork", target_fork, false},
    {"OneThreadRegistration", target_atfork, false},
    {"TwoThreadsFork", target_fork, true},
    {"TwoThreadsRegistration", target_atfork, true},
    {"OneThreadRegistrationInARegistration", target_atfork_nested, false},
    {"TwoThreadsRegistrationInARegistration", target_atfork_nested, true},
};

INSTANTIATE_TEST_SUITE_P(EveryStep, SignalFork, ::testing::ValuesIn(signal_cases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
