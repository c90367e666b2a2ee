// SPDX-License-Identifier: MIT
// An in-memory record of what ran, in order, shared by handlers and the
// scripted platform. Recording is lock-free, so handlers on any thread and in
// a freshly duplicated process may use it.
#ifndef PTFORK_TESTS_TRACE_H
#define PTFORK_TESTS_TRACE_H

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

// Events that are not handlers.
enum : int {
    ev_fork = 1000,       // the scripted __fork was called
    ev_reset_thread,      // __pthread_reset_main_thread
    ev_reset_lock_files,  // __fresetlockfiles
};

void trace(int event);
std::vector<int> trace_take();  // returns the record so far and clears it
std::vector<int> trace_peek();

// a followed by b, for writing expected records.
inline std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A handler that records its own id.
template <int Id>
void mark() {
    trace(Id);
}

// marks<N>[i] is mark<i>: N distinct handlers, for ids below ev_fork.
template <std::size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> make_marks(std::index_sequence<I...> /*ids*/) {
    return {&mark<static_cast<int>(I)>...};
}
template <std::size_t N>
constexpr auto marks = make_marks(std::make_index_sequence<N>{});

#endif
