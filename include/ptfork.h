/* SPDX-License-Identifier: MIT */
/* ptfork: fork handlers for threaded programs.
 *
 * fork() and pthread_atfork() keep the declarations that <unistd.h> and
 * <pthread.h> give them; this header adds the second name under which
 * pthread_atfork is exported. */
#ifndef PTFORK_H
#define PTFORK_H

#include <pthread.h>
#include <unistd.h>

/* Declared non-throwing the way the C library declares its own functions:
 * noexcept from C++11 on, throw() before it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define PTFORK_NOTHROW noexcept
#elif defined(__cplusplus)
#define PTFORK_NOTHROW throw()
#else
#define PTFORK_NOTHROW __attribute__((__nothrow__))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The same function as pthread_atfork, working on the same registry. */
int __pthread_atfork(void (*prepare)(void), void (*parent)(void),
                     void (*child)(void)) PTFORK_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef PTFORK_NOTHROW

#endif /* PTFORK_H */
