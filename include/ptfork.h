/* ptfork: fork handlers for threaded programs.
 *
 * fork() and pthread_atfork() keep the declarations that <unistd.h> and
 * <pthread.h> give them; this header adds the second name under which
 * pthread_atfork is exported. */
#ifndef PTFORK_H
#define PTFORK_H

#include <pthread.h>
#include <unistd.h>

#ifdef __cplusplus
#define PTFORK_NOTHROW noexcept
extern "C" {
#else
#define PTFORK_NOTHROW __attribute__((__nothrow__))
#endif

/* The same function as pthread_atfork, working on the same registry. */
int __pthread_atfork(void (*prepare)(void), void (*parent)(void),
                     void (*child)(void)) PTFORK_NOTHROW;

#ifdef __cplusplus
}
#endif

#undef PTFORK_NOTHROW

#endif /* PTFORK_H */
