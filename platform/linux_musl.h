// SPDX-License-Identifier: MIT
// What the musl port gives the library it is linked into: the static
// archive's duplication and keeping (linux_musl_archive.cpp), or the shared
// library's takeover of musl's fork handling (linux_musl_takeover.cpp).
#ifndef PTFORK_PLATFORM_LINUX_MUSL_H
#define PTFORK_PLATFORM_LINUX_MUSL_H

#include <stdio.h>
#include <sys/types.h>

// Each step that the port takes once in a process (the layout check; in the
// shared library, the triple in musl's registry) is taken by whichever thread
// needs it first: a constructor, a registration, a fork from an earlier
// constructor's thread or from a signal handler. Its word says where it
// stands:
//   step_absent  not taken, and nobody is taking it;
//   step_done    taken, whatever it found;
//   any other value  the thread ID of the thread taking it now.
// A thread takes a step with every signal held back, from the swap that names
// it to the store that says it is done, so that no signal handler on its
// thread meets its own claim. Any other thread that needs the step waits for
// the claimant, but only while that thread is alive: a new process has none
// of the old one's other threads, and takes over a claim of a gone thread.
constexpr int step_absent = 0;
constexpr int step_done = -1;

void take_once(int *word, void (*step)());

// In a new process, a claim is a gone thread's. Dropped at once where that is
// known, so that a thread made later under a recycled ID is never waited for.
// Nothing is written where there is none: a write would cost the new process
// a copy of the page.
void forget_a_gone_claim(int *word);

// The layout check. The shared library makes it at load, or at the first
// registration before that, which may come from an earlier constructor, and
// a fork there never waits for it: until it is done the reset is off and
// signals are held back. The static archive makes it at the first fork (see
// check_the_streams_before_forking).
extern int streams_step;
void check_the_streams();

// Supplied by the library that the port is linked into: asked by each fork
// before it asks whether signals are held back, and so before the layout
// check's findings are used.
void check_the_streams_before_forking();

// Supplied by the library that the port is linked into: the standard stream
// on descriptor `fd` (0 to 2), or null where the program links none.
FILE *standard_stream(int fd);

// Whether stream locks may name other threads than this one's line of
// forking threads: every process descended from one that ever had a second
// thread. Where that cannot be told, assume so.
bool ever_threaded();

// Notes the forking thread's ID, which its own stream locks name in the new
// process, where it has another ID (see __fresetlockfiles).
void note_forking_thread(pid_t self);

// musl's fork, as the archive or the shared library reaches it.
using fork_fn = pid_t (*)(void);

// Notes the forking thread where the new process will need it, before the
// duplication and once more in the new process right after it: a handler
// that musl's fork ran in between may have forked on its own.
pid_t duplicate_noting_the_thread(fork_fn duplicate);

// Supplied by the library that the port is linked into: drops, in a new
// process, the claims of threads that it does not have, on every step that
// the library takes once. A process that never had a second thread has none.
void forget_gone_claims();

#endif
