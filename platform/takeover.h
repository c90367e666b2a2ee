// SPDX-License-Identifier: MIT
// What the shared library's takeover of either C library's fork handling
// shares: fork's three phases around a duplication that the C library makes
// on its own (daemon, forkpty, ...), run from the triple of callbacks that the
// takeover records with the C library, told apart from the C library's
// duplications that our own fork makes.
//
// Each takeover calls takeover_prepare, takeover_parent and takeover_child
// from its triple's callbacks, and brackets its own fork's call of the C
// library's fork with takeover_own_fork_begins and takeover_own_fork_ends.
// Where the port holds signals back across its C library's duplication
// (__pthread_hold_across_fork), the phases hold them from the end of the
// prepare phase until the calling process is back, or until the new process
// has recovered the registry, as fork does around __fork.
#ifndef PTFORK_PLATFORM_TAKEOVER_H
#define PTFORK_PLATFORM_TAKEOVER_H

// Our own fork is about to call the C library's: the C library's next
// duplication on this thread is ours, whose walks fork makes itself. Returns
// what takeover_own_fork_ends is given once the C library's fork returns.
unsigned takeover_own_fork_begins() noexcept;
void takeover_own_fork_ends(unsigned depth) noexcept;

// Returns whether it ran the prepare phase: false inside our own fork's
// duplication.
bool takeover_prepare() noexcept;
void takeover_parent() noexcept;
// In the new process: the two resets, the recovery and the child phase.
void takeover_child() noexcept;

#endif
