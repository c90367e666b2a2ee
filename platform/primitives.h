// SPDX-License-Identifier: MIT
// What the unit and the ports share below the seam: thread-local state that
// reading never allocates, atomic accesses, each named by its ordering, and
// errno kept around calls made for their effect alone.
#ifndef PTFORK_PLATFORM_PRIMITIVES_H
#define PTFORK_PLATFORM_PRIMITIVES_H

#include <errno.h>

// Thread-local state that reading never allocates, not even in a signal
// handler of an object loaded late: initial-exec on the GNU C library; musl
// sets up every thread's dynamic TLS when it loads the object, and refuses
// initial-exec in one it loads late.
#if defined(__GLIBC__)
#define PTFORK_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define PTFORK_THREAD_LOCAL thread_local
#endif

// This thread's copy of a thread-local record, looked up once by the caller
// and kept where each look-up is a call (on musl): a compiler looks it up
// again after each call. Initial-exec look-ups cost less than keeping the
// address. It never changes on its thread, in a signal handler there or in a
// new process that the thread's fork made.
template <typename T>
inline T *this_thread(T &record) {
    T *address = &record;
#if !defined(__GLIBC__)
    __asm__("" : "+r"(address));
#endif
    return address;
}

// The value to store, converted as an assignment would convert it.
template <typename T>
inline T as_word(T value) {
    return value;
}

template <typename T>
inline T load_relaxed(const T *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <typename T>
inline T load_acquire(const T *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
template <typename T>
inline T load_seq_cst(const T *word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

template <typename T, typename V>
inline void store_relaxed(T *word, V value) {
    __atomic_store_n(word, as_word<T>(value), __ATOMIC_RELAXED);
}
template <typename T, typename V>
inline void store_release(T *word, V value) {
    __atomic_store_n(word, as_word<T>(value), __ATOMIC_RELEASE);
}
template <typename T, typename V>
inline void store_seq_cst(T *word, V value) {
    __atomic_store_n(word, as_word<T>(value), __ATOMIC_SEQ_CST);
}

// Compare-and-swap: stores `desired` and returns true where the word held
// *expected; otherwise returns false with what it held in *expected. A failed
// swap orders as a load of the same ordering (relaxed for a release).
template <typename T>
inline bool cas_acquire(T *word, T *expected, T desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_ACQUIRE);
}
template <typename T>
inline bool cas_release(T *word, T *expected, T desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_RELEASE,
                                       __ATOMIC_RELAXED);
}
template <typename T>
inline bool cas_acq_rel(T *word, T *expected, T desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}
template <typename T>
inline bool cas_seq_cst(T *word, T *expected, T desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

template <typename T, typename V>
inline T exchange_seq_cst(T *word, V value) {
    return __atomic_exchange_n(word, as_word<T>(value), __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T fetch_add_seq_cst(T *word, V value) {
    return __atomic_fetch_add(word, as_word<T>(value), __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T fetch_sub_relaxed(T *word, V value) {
    return __atomic_fetch_sub(word, as_word<T>(value), __ATOMIC_RELAXED);
}

// Runs `call` for its effect alone, leaving errno as the caller had it: the
// library's own system calls never change what its caller reads in errno.
template <typename F>
inline void keeping_errno(F call) {
    int saved = errno;
    call();
    errno = saved;
}

#endif
