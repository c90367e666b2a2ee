// SPDX-License-Identifier: MIT
// Concurrency stress with a verdict in every process.
//
// Registrar threads record handler triples (random null patterns, through both
// names) while forker threads call fork. Some handlers record further
// handlers, some call fork themselves, and every new process registers and
// forks once more before it exits. Each process checks, for every fork call it
// made or came out of:
//   - every handler whose registration returned before the call began ran
//     exactly once; none ran twice;
//   - each registering thread's handlers ran in its order within a list
//     (prepare newest first, parent and child oldest first);
//   - no prepare handler recorded after the heads were read ran in that call;
//   - a parent or child handler whose registration returned before that walk
//     started ran in it.
// Every new process also checks that it holds each registration whole or not
// at all: one that returned before the duplication ran exactly once in its
// own fork, and one that may have been caught in flight ran with every handler
// it has or with none, in both processes of that fork.
//
// Usage: stress_test [--seed N] [--rounds N] [--forks N]
// Environment: PTFORK_STRESS_SEED, PTFORK_STRESS_ROUNDS, PTFORK_STRESS_FORKS.
// Each round runs in a freshly spawned process, since the registry only grows.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "support/process.h"

// Built plainly too (PTFORK_PLAIN), as a program that knows nothing of this
// library and gets it preloaded: then both names are the C library's one.
#ifdef PTFORK_PLAIN
#define PTFORK_SECOND_NAME pthread_atfork
#else
#include "ptfork.h"
#define PTFORK_SECOND_NAME __pthread_atfork
#endif

namespace {

constexpr int registrars = 4;
constexpr int forkers = 3;
constexpr int per_slot = 128;                    // registrations per slot at most
constexpr int misc_slot = registrars + forkers;  // sentinel and new-process registrations
constexpr int slots = misc_slot + 1;
static_assert(misc_slot <= 7, "a new process's child reports one bit per slot in its exit status");
constexpr int max_ids = slots * per_slot * 3;
constexpr int sentinel_k = 0;
constexpr int new_process_k = 1;
constexpr int nested_per_forker = 3;

enum kind { prepare_kind = 0, parent_kind = 1, child_kind = 2 };

int id_of(int slot, int k, int kind) {
    return (slot * per_slot + k) * 3 + kind;
}
int slot_of(int id) {
    return id / 3 / per_slot;
}
int k_of(int id) {
    return id / 3 % per_slot;
}
int kind_of(int id) {
    return id % 3;
}

std::uint64_t seed = 0;
int forks_per_forker = 30;
// Under a sanitizer the registrars keep a calmer pace, without the ballast:
// the sanitizers' allocators (GCC 12's) are not locked across a fork, so a new
// process made while other threads allocate busily can inherit one of their
// locks held and hang in its first malloc. Registrations caught in flight are
// tested deterministically elsewhere.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool busy_registrars = false;
#else
constexpr bool busy_registrars = true;
#endif
int ballast = busy_registrars ? 2000 : 0;

// AddressSanitizer's allocator is not locked across a duplication that it
// does not make itself, and this library's fork is not its own: a new process
// made while another thread is inside the allocator inherits its lock held
// and hangs in its first allocation (seen with GCC 14's, about one run in 30
// under load, the new process asleep on the allocator's futex). There, the
// registrars' calls and the forkers' forks take turns; the rest of each round,
// the nested forks and the new processes' own rounds run as everywhere.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool forks_take_turns = true;
#else
constexpr bool forks_take_turns = false;
#endif
pthread_mutex_t turns = PTHREAD_MUTEX_INITIALIZER;

template <typename Call>
bool in_turn(Call call) {
    if (!forks_take_turns) {
        return call();
    }
    pthread_mutex_lock(&turns);
    bool ok = call();
    pthread_mutex_unlock(&turns);
    return ok;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t pattern(int slot, int k) {
    if (slot == misc_slot) {
        return 7;  // the sentinel and new-process registrations have all three
    }
    return mix(seed ^ (static_cast<std::uint64_t>(slot) << 32) ^ static_cast<std::uint64_t>(k));
}

bool present(int slot, int k, int kind) {
    return ((pattern(slot, k) >> kind) & 1U) != 0;
}
bool through_second_name(int slot, int k) {
    return ((pattern(slot, k) >> 3) & 1U) != 0;
}
bool records_more(int id) {
    return kind_of(id) != child_kind && mix(seed + id) % 19 == 0;
}
bool forks_nested(int id) {
    return kind_of(id) == parent_kind && mix(seed * 3 + id) % 29 == 0;
}

// One clock orders registration starts against walks. Its seq_cst increments
// make "started after the walk's first handler" imply "after the heads were
// read".
std::atomic<std::uint64_t> clock_ticks{1};
std::atomic<std::uint64_t> started[slots][per_slot];
std::atomic<int> done[slots];
pid_t top_pid;

struct call_log {
    int ids[max_ids + 64];
    std::uint64_t stamps[max_ids + 64];
    int count;
    int mid[slots];  // registrations done when the sentinel's parent or child handler ran
    bool mid_taken;
};

thread_local call_log *current_log = nullptr;
thread_local int forker_index = -1;
thread_local int nesting = 0;
thread_local int nested_left = 0;
thread_local bool recorded_this_call = false;
int generation = 0;  // 0 in the round's process, 1 in its children, 2 below
// In a new process: per slot, the registration that the duplication may have
// caught inside pthread_atfork, or -1.
int caught[slots];
std::atomic<long> failures{0};
std::atomic<long> forks_made{0};
std::atomic<long> fork_errors{0};
std::atomic<long> handler_records{0};
std::atomic<long> nested_forks{0};
std::atomic<long> stray_handlers{0};
std::atomic<int> registrars_running{registrars};

void fail(const char *where, const char *what, int id) {
    failures.fetch_add(1);
    fprintf(stderr, "stress: seed=%llu pid=%d %s: %s (slot %d, registration %d, kind %d)\n",
            static_cast<unsigned long long>(seed), static_cast<int>(getpid()), where, what,
            id < 0 ? -1 : slot_of(id), id < 0 ? -1 : k_of(id), id < 0 ? -1 : kind_of(id));
}

void on_handler(int id);

template <int Id>
void handler() {
    on_handler(Id);
}

template <std::size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> make_handlers(std::index_sequence<I...>) {
    return {&handler<static_cast<int>(I)>...};
}
constexpr auto handlers = make_handlers(std::make_index_sequence<max_ids>{});

void (*handler_for(int slot, int k, int kind))() {
    return present(slot, k, kind) ? handlers[id_of(slot, k, kind)] : nullptr;
}

// Registers registration k of `slot`; the slot's owner is the only caller.
bool register_one(int slot, int k) {
    started[slot][k].store(clock_ticks.fetch_add(1), std::memory_order_relaxed);
    // In the plain build both names are one.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    auto *name = through_second_name(slot, k) ? &PTFORK_SECOND_NAME : &pthread_atfork;
    int rc = name(handler_for(slot, k, prepare_kind), handler_for(slot, k, parent_kind),
                  handler_for(slot, k, child_kind));
    if (rc != 0) {
        fail("register", "pthread_atfork failed", id_of(slot, k, 0));
        return false;
    }
    done[slot].store(k + 1, std::memory_order_release);
    return true;
}

void snapshot(int out[slots]) {
    for (int s = 0; s < slots; ++s) {
        out[s] = done[s].load(std::memory_order_acquire);
    }
}

bool checked_fork(const char *where, int required[slots]);

void on_handler(int id) {
    call_log *log = current_log;
    if (log == nullptr) {
        stray_handlers.fetch_add(1);
        return;
    }
    if (log->count < max_ids + 64) {
        log->ids[log->count] = id;
        log->stamps[log->count] = clock_ticks.fetch_add(1);
    }
    ++log->count;
    if (slot_of(id) == misc_slot && k_of(id) == sentinel_k && kind_of(id) != prepare_kind) {
        snapshot(log->mid);
        log->mid_taken = true;
    }
    if (getpid() != top_pid || forker_index < 0) {
        return;
    }
    if (records_more(id) && !recorded_this_call) {
        int slot = registrars + forker_index;
        int k = done[slot].load(std::memory_order_relaxed);
        if (k < per_slot) {
            recorded_this_call = true;
            handler_records.fetch_add(1);
            register_one(slot, k);
        }
    }
    if (forks_nested(id) && nesting == 0 && nested_left > 0) {
        --nested_left;
        ++nesting;
        nested_forks.fetch_add(1);
        int required[slots];
        snapshot(required);
        checked_fork("nested fork", required);
        --nesting;
    }
}

// A new process's caught registrations: each ran whole on this side, or not at
// all. Returns a mask of those whose handler for `side` ran, for comparing
// the two sides of the fork.
unsigned check_caught(const char *where, const int seen[], int side) {
    unsigned ran = 0;
    for (int s = 0; s < misc_slot; ++s) {
        int k = caught[s];
        if (k < 0) {
            continue;
        }
        bool prepare_ran = seen[id_of(s, k, prepare_kind)] != 0;
        bool side_ran = seen[id_of(s, k, side)] != 0;
        if (present(s, k, prepare_kind) && present(s, k, side) && prepare_ran != side_ran) {
            fail(where, "a registration caught in flight is torn in the new process",
                 id_of(s, k, side));
        }
        if (side_ran) {
            ran |= 1U << s;
        }
    }
    return ran;
}

// Checks one call's log against the rules above. `required` lists, per slot,
// how many registrations had returned before the call began. In a new
// process, `caught_ran` receives check_caught's mask.
bool verify(const char *where, const call_log &log, const int required[slots], int side,
            unsigned *caught_ran = nullptr) {
    long before = failures.load();
    if (log.count > max_ids + 64) {
        fail(where, "log overflow", -1);
        return false;
    }
    static thread_local int seen[max_ids];
    memset(seen, 0, sizeof seen);
    int last_prepare_k[slots], last_after_k[slots];
    for (int s = 0; s < slots; ++s) {
        last_prepare_k[s] = per_slot;
        last_after_k[s] = -1;
    }
    std::uint64_t walk_began = log.count > 0 ? log.stamps[0] : 0;
    bool after_phase = false;
    for (int i = 0; i < log.count; ++i) {
        int id = log.ids[i];
        int s = slot_of(id), k = k_of(id), kind = kind_of(id);
        if (++seen[id] > 1) {
            fail(where, "ran twice", id);
        }
        std::uint64_t start = started[s][k].load(std::memory_order_relaxed);
        if (start == 0 || !present(s, k, kind)) {
            fail(where, "a handler that was never recorded ran", id);
        }
        if (kind == prepare_kind) {
            if (after_phase) {
                fail(where, "a prepare handler ran after the duplication", id);
            }
            if (k >= last_prepare_k[s]) {
                fail(where, "prepare handlers out of order (newest first)", id);
            }
            last_prepare_k[s] = k;
            if (start > walk_began) {
                fail(where, "a prepare handler recorded after the heads were read ran", id);
            }
        } else {
            after_phase = true;
            if (kind != side) {
                fail(where,
                     side == parent_kind ? "a child handler ran in the parent"
                                         : "a parent handler ran in the child",
                     id);
            }
            if (k <= last_after_k[s]) {
                fail(where, "parent or child handlers out of order (oldest first)", id);
            }
            last_after_k[s] = k;
        }
    }
    if (!log.mid_taken) {
        fail(where, "the sentinel's handler did not run after the duplication", -1);
    }
    for (int s = 0; s < slots; ++s) {
        int after_required = log.mid_taken && log.mid[s] > required[s] ? log.mid[s] : required[s];
        for (int k = 0; k < after_required; ++k) {
            if (k < required[s] && present(s, k, prepare_kind) &&
                seen[id_of(s, k, prepare_kind)] != 1) {
                fail(where, "a prepare handler recorded before the call did not run",
                     id_of(s, k, 0));
            }
            if (present(s, k, side) && seen[id_of(s, k, side)] != 1) {
                fail(where, "a handler recorded before its walk did not run", id_of(s, k, side));
            }
        }
    }
    if (caught_ran != nullptr) {
        *caught_ran = check_caught(where, seen, side);
    }
    return failures.load() == before;
}

// Both sides of a new process's fork saw the same caught registrations whole.
void compare_caught(const char *where, unsigned parent_ran, unsigned child_ran) {
    for (int s = 0; s < misc_slot; ++s) {
        int k = caught[s];
        bool differ = (((parent_ran ^ child_ran) >> s) & 1U) != 0;
        if (k >= 0 && present(s, k, parent_kind) && present(s, k, child_kind) && differ) {
            fail(where, "a registration caught in flight ran on one side only", id_of(s, k, 0));
        }
    }
}

// In every new process: record once more, fork once more, and check that too.
// Every registration that had returned when the process was duplicated must be
// here (done[] is as the duplication copied it, and never behind `inherited`);
// the next one of each thread may have been caught in flight.
bool new_process_round(const int inherited[slots]) {
    int required[slots];
    snapshot(required);
    for (int s = 0; s < slots; ++s) {
        if (required[s] < inherited[s]) {
            fail("new process", "a registration that had returned is missing", id_of(s, 0, 0));
            return false;
        }
        int k = required[s];
        bool started_k = k < per_slot && started[s][k].load(std::memory_order_relaxed) != 0;
        caught[s] = s < misc_slot && started_k ? k : -1;
    }
    generation = 1;
    if (!register_one(misc_slot, new_process_k)) {
        return false;
    }
    required[misc_slot] = new_process_k + 1;
    return checked_fork("new process's fork", required);
}

bool checked_fork(const char *where, int required[slots]) {
    static thread_local call_log logs[4];
    if (nesting >= 4) {
        return false;
    }
    call_log &log = logs[nesting];
    log.count = 0;
    log.mid_taken = false;
    call_log *saved = current_log;
    bool saved_recorded = recorded_this_call;
    current_log = &log;
    recorded_this_call = false;
    pid_t pid = fork();
    current_log = saved;
    recorded_this_call = saved_recorded;
    // A new process's own fork also compares the caught registrations of its
    // two sides: the child reports its mask in its exit status, shifted past
    // the failure bit.
    bool in_new_process = generation == 1;
    unsigned caught_ran = 0;
    if (pid == 0) {
        bool ok = verify(where, log, required, child_kind, in_new_process ? &caught_ran : nullptr);
        if (generation == 0) {
            ok = new_process_round(required) && ok;
        }
        fflush(stderr);
        _exit(ok ? static_cast<int>(caught_ran << 1) : 1);
    }
    bool ok = verify(where, log, required, parent_kind, in_new_process ? &caught_ran : nullptr);
    if (pid < 0) {
        fork_errors.fetch_add(1);
        return ok;
    }
    forks_made.fetch_add(1);
    int status = 0;
    if (!wait_bounded(pid, child_time_limit, &status)) {
        fail(where, "a new process hung", -1);
        return false;
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) & 1) != 0 ||
        (!in_new_process && WEXITSTATUS(status) != 0)) {
        fail(where, "a new process failed its checks or crashed", -1);
        return false;
    }
    if (in_new_process) {
        long before = failures.load();
        compare_caught(where, caught_ran, static_cast<unsigned>(WEXITSTATUS(status)) >> 1);
        ok = ok && failures.load() == before;
    }
    return ok;
}

// Parent and child handlers that log nothing, recorded first in every round:
// every fork's walks then take a while, and registrations from other threads
// land behind them as they go.
void ballast_handler() {}

void pause_briefly(std::uint64_t r) {
    timespec ts{0, static_cast<long>(r % 400000)};
    nanosleep(&ts, nullptr);
}

// Between two logged registrations a registrar records a few of the ballast,
// and only now and then sleeps: the lock stays busy, so that the duplication
// often catches a registration in flight, and the logged ones are spread
// over the forks.
void registrar_pause(std::uint64_t r) {
    if (!busy_registrars || r % 8 == 0) {
        pause_briefly(r);
    }
    if (!busy_registrars) {
        return;
    }
    for (std::uint64_t n = (r >> 3) % 16; n > 0; --n) {
        if (pthread_atfork(nullptr, ballast_handler, ballast_handler) != 0) {
            fail("registrar", "recording the ballast failed", -1);
        }
    }
}

void *registrar(void *arg) {
    int slot = *static_cast<const int *>(arg);
    for (int k = 0; k < per_slot; ++k) {
        registrar_pause(mix(seed ^ (k * 7919ULL + slot)));
        if (!in_turn([&] { return register_one(slot, k); })) {
            break;
        }
    }
    registrars_running.fetch_sub(1);
    return nullptr;
}

void *forker(void *arg) {
    forker_index = *static_cast<const int *>(arg);
    nested_left = nested_per_forker;
    // At least the set number of forks, and on until every registrar is done.
    for (int i = 0; i < forks_per_forker || registrars_running.load() > 0; ++i) {
        int required[slots];
        snapshot(required);
        in_turn([&] { return checked_fork("fork", required); });
        pause_briefly(mix(seed ^ (i * 104729ULL + forker_index)) / 4);
    }
    return nullptr;
}

int run_round() {
    top_pid = getpid();
    for (int i = 0; i < ballast; ++i) {
        if (pthread_atfork(nullptr, ballast_handler, ballast_handler) != 0) {
            fail("round", "recording the ballast failed", -1);
            return 1;
        }
    }
    if (!register_one(misc_slot, sentinel_k)) {
        return 1;
    }
    static int index[registrars > forkers ? registrars : forkers];
    for (int i = 0; i < registrars || i < forkers; ++i) {
        index[i] = i;
    }
    pthread_t threads[registrars + forkers];
    for (int i = 0; i < registrars; ++i) {
        pthread_create(&threads[i], nullptr, registrar, &index[i]);
    }
    for (int i = 0; i < forkers; ++i) {
        pthread_create(&threads[registrars + i], nullptr, forker, &index[i]);
    }
    for (pthread_t &t : threads) {
        pthread_join(t, nullptr);
    }
    if (stray_handlers.load() != 0) {
        fail("round", "handlers ran outside any checked fork", -1);
    }
    printf(
        "round seed=%llu: %ld forks (%ld nested, %ld failed to duplicate), %ld handler "
        "registrations, %ld failures\n",
        static_cast<unsigned long long>(seed), forks_made.load(), nested_forks.load(),
        fork_errors.load(), handler_records.load(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}

std::uint64_t setting(const char *env, std::uint64_t fallback) {
    const char *v = getenv(env);
    return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char **argv) {
    seed = setting("PTFORK_STRESS_SEED", static_cast<std::uint64_t>(time(nullptr)) ^ getpid());
    std::uint64_t rounds = setting("PTFORK_STRESS_ROUNDS", 8);
    forks_per_forker = static_cast<int>(setting("PTFORK_STRESS_FORKS", 40));
    bool one_round = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seed") == 0) {
            seed = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--rounds") == 0) {
            rounds = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--forks") == 0) {
            forks_per_forker = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--round") == 0) {
            seed = strtoull(argv[i + 1], nullptr, 10);
            one_round = true;
        }
    }
    if (one_round) {
        return run_round();
    }
    printf("stress: seed=%llu rounds=%llu forks per thread=%d (repeat with --seed)\n",
           static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds),
           forks_per_forker);
    fflush(stdout);
    int failed = 0;
    for (std::uint64_t r = 0; r < rounds; ++r) {
        std::string round_seed = std::to_string(seed + r);
        // Each round in a new process with an empty registry, forked while
        // this one has a single thread and has recorded nothing. (Forked, not
        // started again by name: under an emulator, only the emulator can
        // start a program of the target.)
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            seed += r;
            int verdict = run_round();
            fflush(stdout);
            _exit(verdict);
        }
        int status = 0;
        if (!wait_bounded(pid, 240, &status)) {
            fprintf(stderr, "stress: seed=%s round hung and was killed\n", round_seed.c_str());
            ++failed;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "stress: seed=%s round failed (status %d)\n", round_seed.c_str(),
                    status);
            ++failed;
        }
    }
    printf("stress: %llu rounds, %d failed\n", static_cast<unsigned long long>(rounds), failed);
    return failed == 0 ? 0 : 1;
}
