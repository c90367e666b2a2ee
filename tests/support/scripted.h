// SPDX-License-Identifier: MIT
// A scripted platform for tests and benchmarks, linked in place of a port.
//
// __fork duplicates nothing: it returns the next scripted result (or the
// default one), setting errno when that result is negative. Every call of the
// three duplication seam functions is reported to the observer, if one is
// set; __pthread_keep_code keeps everything but the one address a test names.
// Scripting is meant for one thread at a time; the observer may be called from
// any thread.
#ifndef PTFORK_TESTS_SCRIPTED_H
#define PTFORK_TESTS_SCRIPTED_H

#include <sys/types.h>

enum scripted_call {
    scripted_fork,
    scripted_reset_main_thread,
    scripted_reset_lock_files,
};

using scripted_observer = void (*)(scripted_call call);

void scripted_set_observer(scripted_observer observer);

// Queues the result of one later __fork call: pid, and the errno it leaves
// when pid is negative. Returns false when the queue is full.
bool scripted_push(pid_t pid, int error);

// The result of __fork when nothing is queued.
void scripted_set_default(pid_t pid, int error);

// __pthread_keep_code refuses `address` (nullptr: refuses nothing).
void scripted_set_unkeepable(const void *address);

// Drops everything queued, restores the default result (a positive pid),
// counts __fork calls from zero again and refuses no address.
void scripted_reset(void);

// How many times __fork was called since the last reset.
long scripted_fork_calls(void);

#endif
