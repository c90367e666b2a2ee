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
#include <sys/sdt.h>
#define PTFORK_PROBE(name, ...) STAP_PROBEV(ptfork, name __VA_OPT__(, ) __VA_ARGS__)
#else
#define PTFORK_PROBE(name, ...) \
    do {                        \
    } while (0)
#endif

#endif
