// SPDX-License-Identifier: MIT
// Port for Linux with the GNU C library.
//
// The duplication is the C library's own fork. It runs the C library's fork
// machinery: the handlers in the C library's own registry, the locks of its
// allocator and streams, and its thread list in the new process. Our handlers
// nest around it:
//
//   our prepare handlers, the C library's prepare handlers, the duplication,
//   the C library's own parent or child work, our parent or child handlers.
//
// Built into the shared library (PTFORK_INTERPOSE), the port also makes this
// registry the process's only one:
//   - it takes over the C library's registration entry, __register_atfork,
//     which every binary's start-up files call for pthread_atfork, so code
//     built without this library records here too;
//   - before the first handler is recorded, it records one triple of its own
//     with the C library, which runs this registry around every duplication
//     that the C library makes on a program's behalf (daemon, forkpty, ...)
//     and stays out of the way when the duplication is our fork's own;
//   - it exports our names under the C library's version names too, so that a
//     preload binds programs linked against the C library.
// The static archive does none of this: a fully static program links the C
// library's archive beside it, which defines the same entry.

#include "platform/platform.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#ifdef PTFORK_INTERPOSE
#include <sys/single_threaded.h>  // glibc 2.32; the static archive builds without it
#endif
#include <unistd.h>

extern "C" {

// The C library's fork has already rebuilt its thread list for the new
// process before returning 0; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The C library's fork has already reinitialised every stream lock in the
// new process before returning 0; there is nothing left to reset.
void __fresetlockfiles(void) noexcept {}

}  // extern "C"

#ifndef PTFORK_INTERPOSE

extern "C" {

#if defined(__SANITIZE_THREAD__)
// Built with ThreadSanitizer, whose runtime brackets every fork with its own
// interceptor to hold its internal locks across the duplication. Our fork
// takes the name the interceptor answers to, so the port calls it itself:
// otherwise a new process can inherit the sanitizer's allocator locked.
extern "C" pid_t __interceptor_fork(void);
pid_t __fork(void) noexcept {
    return __interceptor_fork();
}
#endif
// Otherwise __fork is the C library's own. The archive cannot wrap it to
// block signals as the shared library does: the only name for the C library's
// fork that both the C library's shared library and its archive define, and
// that this library does not, is __fork itself.

// The static archive keeps nothing: its registry is reached only by the
// program it is linked into, whose code is never unloaded. (Taking the dynamic
// loader's interfaces would also make the linker warn about every fully static
// program.)
bool __pthread_keep_code(const void * /*address*/) noexcept {
    return true;
}

}  // extern "C"

#else  // PTFORK_INTERPOSE

// The C library's version names for fork and __register_atfork differ per
// architecture; the build names them, as the export map must name the same.
#if !defined(PTFORK_LIBC_BASE) || !defined(PTFORK_LIBC_FINALIZE) || !defined(PTFORK_LIBC_ATFORK)
#error "the build defines PTFORK_LIBC_BASE, PTFORK_LIBC_FINALIZE and PTFORK_LIBC_ATFORK"
#endif

extern "C" {
// The C library's fork, reached through its own version: our fork answers to
// its plain name.
pid_t c_library_fork(void) noexcept;
__asm__(".symver c_library_fork, __fork@" PTFORK_LIBC_BASE);
}

namespace {

// The depth of our own forks on this thread; while it is above zero, the
// triple below leaves the walks to fork itself. Initial-exec, so that reading
// it never allocates, even in a signal handler; it is the library's only
// thread-local word, so that a late dlopen fits in what static TLS is left.
__attribute__((tls_model("initial-exec"))) thread_local int our_forks = 0;

// Set, with a release store, once the triple is recorded with the C library,
// before this library records its first handler. Until then our fork need not
// tell the triple apart, and with one thread it is the C library's fork alone.
int recording = 0;
pthread_once_t joining = PTHREAD_ONCE_INIT;

// Around a duplication that the C library makes on its own. Nothing is kept
// between the phases: the parent and child walks start from the heads as
// they are after the duplication, so duplications may nest to any depth and
// a handler may leave by a non-local jump without leaving anything behind.
void c_library_prepare() {
    if (our_forks == 0) {
        atfork_heads heads;
        __pthread_fork_prepare(&heads);
    }
}

void c_library_parent() {
    if (our_forks == 0) {
        __pthread_fork_parent(nullptr);
    }
}

void c_library_child() {
    if (our_forks == 0) {
        __pthread_fork_child(nullptr);
    }
}

using register_fn = int (*)(void (*)(), void (*)(), void (*)(), void *);

// The C library's entry is looked up in the C library itself, since ours now
// answers to its name. This library never unloads (it is linked -z nodelete),
// so the triple stays valid.
void join_the_c_library() {
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    auto c_library_register =
        reinterpret_cast<register_fn>(dlvsym(libc, "__register_atfork", PTFORK_LIBC_ATFORK));
    if (c_library_register != nullptr) {
        c_library_register(c_library_prepare, c_library_parent, c_library_child, nullptr);
    }
    __atomic_store_n(&recording, 1, __ATOMIC_RELEASE);
}

// The C library's fork takes its own locks (its registry's, the allocator's,
// the streams') when the process has more than one thread, and holds them over
// the duplication. A signal handler that forked in there would wait on them
// forever, so signals stay blocked for as long as the C library's fork runs;
// only the ones a fault raises get through. With one thread it takes none.
// Threads made with a bare clone system call escape __libc_single_threaded,
// as they escape the C library.
struct blocked_signals {
    bool blocked;
    sigset_t saved;
};

void block_signals_if_threaded(blocked_signals *b) {
    b->blocked = __libc_single_threaded == 0;
    if (b->blocked) {
        sigset_t all;
        sigfillset(&all);
        const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
        for (int fault : faults) {
            sigdelset(&all, fault);
        }
        pthread_sigmask(SIG_BLOCK, &all, &b->saved);
    }
}

void restore_signals(const blocked_signals *b) {
    if (b->blocked) {
        pthread_sigmask(SIG_SETMASK, &b->saved, nullptr);
    }
}

}  // namespace

extern "C" {

// An object is made permanent by opening it once more with RTLD_NODELETE; the
// handle is never closed. The main program, code in no object and objects
// already made permanent need nothing; the last one is remembered, since
// registrations tend to come in runs from one object. An object that dlclose
// is already unloading (a registration from its destructor) cannot be opened
// again, and so cannot be kept.
bool __pthread_keep_code(const void *address) noexcept {
    pthread_once(&joining, join_the_c_library);
    static link_map *last_kept = nullptr;
    dl_find_object found{};
    if (_dl_find_object(const_cast<void *>(address), &found) != 0) {
        return true;
    }
    link_map *map = found.dlfo_link_map;
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0' ||
        __atomic_load_n(&last_kept, __ATOMIC_RELAXED) == map) {
        return true;
    }
    if (dlopen(map->l_name, RTLD_NOLOAD | RTLD_NODELETE | RTLD_LAZY) == nullptr) {
        return false;
    }
    __atomic_store_n(&last_kept, map, __ATOMIC_RELAXED);
    return true;
}

// fork has read the heads before it gets here, and the triple is recorded
// before the first node is linked: a fork that found anything recorded
// therefore sees `recording` set, and counts itself for the triple.
pid_t __fork(void) noexcept {
    blocked_signals blocked;
    block_signals_if_threaded(&blocked);
    bool counted = __atomic_load_n(&recording, __ATOMIC_ACQUIRE) != 0;
    if (counted) {
        ++our_forks;
    }
    pid_t pid = c_library_fork();
    if (counted) {
        --our_forks;
    }
    restore_signals(&blocked);
    return pid;
}

// Every object's destructors end by calling __cxa_finalize for it, once its
// own destructors have run, when dlclose unloads it or the process exits. An
// object that was kept never gets here before the exit. One that could not be
// kept, because it recorded handlers from its destructors, while dlclose was
// already unloading it, goes away next: its handlers are forgotten, as the C
// library withdraws those in its own registry at this point.
using finalize_fn = void (*)(void *);

void ptfork_cxa_finalize(void *dso_handle) noexcept {
    static finalize_fn c_library_finalize = nullptr;
    finalize_fn finalize = __atomic_load_n(&c_library_finalize, __ATOMIC_ACQUIRE);
    if (finalize == nullptr) {
        void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
        finalize =
            reinterpret_cast<finalize_fn>(dlvsym(libc, "__cxa_finalize", PTFORK_LIBC_FINALIZE));
        __atomic_store_n(&c_library_finalize, finalize, __ATOMIC_RELEASE);
    }
    if (finalize != nullptr) {
        finalize(dso_handle);
    }
    dl_find_object found{};
    if (dso_handle != nullptr && _dl_find_object(dso_handle, &found) == 0) {
        __pthread_forget_code(found.dlfo_map_start, found.dlfo_map_end);
    }
}
__asm__(".symver ptfork_cxa_finalize, __cxa_finalize@@" PTFORK_LIBC_FINALIZE);

// The C library's registration entry, taken over. The object handle is not
// needed: nodes are never withdrawn, and pthread_atfork keeps the code.
int ptfork_register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                           void * /*dso_handle*/) noexcept {
    return pthread_atfork(prepare, parent, child);
}
__asm__(".symver ptfork_register_atfork, __register_atfork@@" PTFORK_LIBC_ATFORK);

// Our fork and pthread_atfork under the C library's versions, for programs
// linked against the C library to find when this library is preloaded. With
// nothing recorded and one thread there is nothing to run, to block or to
// recover, so fork is the C library's alone, reached by a tail call: after
// the duplication neither process runs a line of this library, nor writes to
// its data or deeper into the stack than the C library's fork would.
pid_t ptfork_fork_as_libc(void) noexcept {
    if (__libc_single_threaded != 0 && __atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0) {
        return c_library_fork();
    }
    return fork();
}
__asm__(".symver ptfork_fork_as_libc, fork@" PTFORK_LIBC_BASE);

int ptfork_atfork_as_libc(void (*prepare)(void), void (*parent)(void),
                          void (*child)(void)) noexcept {
    return pthread_atfork(prepare, parent, child);
}
__asm__(".symver ptfork_atfork_as_libc, pthread_atfork@" PTFORK_LIBC_BASE);

}  // extern "C"

#endif  // PTFORK_INTERPOSE
