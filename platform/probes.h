// SPDX-License-Identifier: MIT
// Static probe points, provider "ptfork", in the notes that perf, bpftrace,
// SystemTap and gdb read; man/ptfork.7 (PROBES) and docs/probes.md give each
// one's arguments. A probe is one no-op instruction and a note, and costs
// nothing while nobody listens; its arguments are only named where they
// already are, never computed for it. Built without probes (PTFORK_PROBES
// off, or no <sys/sdt.h>), a probe is nothing at all.
#ifndef PTFORK_PROBES_H
#define PTFORK_PROBES_H

// Each walk's phase, as handler_entry and handler_return give it.
constexpr int ptfork_phase_prepare = 0;
constexpr int ptfork_phase_parent = 1;
constexpr int ptfork_phase_child = 2;

// Who duplicates, as fork_entry gives it: fork itself, or the C library on
// its own (daemon, forkpty, ...), around which the port runs the registry.
constexpr int ptfork_by_fork = 0;
constexpr int ptfork_by_c_library = 1;

// fork_return's result in the calling process of the C library's own
// duplication, which keeps the new process's ID to itself.
constexpr int ptfork_result_unknown = -2;

#if defined(PTFORK_PROBES) && PTFORK_PROBES
#define SDT_USE_VARIADIC 1
// Arguments in registers or as constants, never in memory: a readout by
// symbol (a global's, relative to the program counter) is one that not
// every reader parses.
#define STAP_SDT_ARG_CONSTRAINT nr
// Every probe names a semaphore, which a reader counts up while it listens
// there; all of them are one counter, so that fork asks once whether anyone
// listens to any probe, and otherwise takes a path with none: a fork's
// probes, and the registers their arguments keep across each handler, cost
// more than one test.
#define _SDT_HAS_SEMAPHORES 1
// Defined here: the unit alone includes this header.
extern "C" {
__attribute__((section(".probes"), visibility("hidden"))) unsigned short ptfork_listeners = 0;
#define PTFORK_SEMAPHORE(name)                       \
    extern __attribute__((alias("ptfork_listeners"), \
                          visibility("hidden"))) unsigned short ptfork_##name##_semaphore
PTFORK_SEMAPHORE(register);
PTFORK_SEMAPHORE(fork_entry);
PTFORK_SEMAPHORE(fork_return);
PTFORK_SEMAPHORE(handler_entry);
PTFORK_SEMAPHORE(handler_return);
PTFORK_SEMAPHORE(lock_wait);
PTFORK_SEMAPHORE(lock_acquired);
PTFORK_SEMAPHORE(recover);
PTFORK_SEMAPHORE(forget);
#undef PTFORK_SEMAPHORE
}
#include <sys/sdt.h>
#define PTFORK_PROBE(name, ...) STAP_PROBEV(ptfork, name __VA_OPT__(, ) __VA_ARGS__)
// A plain read: a reader changes the counter only while the process stops.
#define PTFORK_LISTENED() __builtin_expect(ptfork_listeners != 0, 0)
#else
#define PTFORK_PROBE(name, ...) \
    do {                        \
    } while (0)
#define PTFORK_LISTENED() false
#endif

#endif
