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
//   - it records one triple of its own with the C library, which runs this
//     registry around every duplication that the C library makes on a
//     program's behalf (daemon, forkpty, ...) and stays out of the way when
//     the duplication is our fork's own;
//   - it exports our names under the C library's version names too, so that a
//     preload binds programs linked against the C library.
// The static archive does none of this: a fully static program links the C
// library's archive beside it, which defines the same entry.

#include "platform/platform.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <atomic>

extern "C" {

// The C library's fork has already rebuilt its thread list for the new
// process before returning 0; there is nothing left to reset.
void __pthread_reset_main_thread(void) noexcept {}

// The C library's fork has already reinitialised every stream lock in the
// new process before returning 0; there is nothing left to reset.
void __fresetlockfiles(void) noexcept {}

// The C library clears this before it starts a second thread, and never sets
// it again in this process (nor in a new process of a threaded one). Threads
// made with a bare clone system call escape it, as they escape the C library.
bool __pthread_single_threaded(void) noexcept {
    return __libc_single_threaded != 0;
}

#ifdef PTFORK_INTERPOSE
// An object is made permanent by opening it once more with RTLD_NODELETE; the
// handle is never closed. The main program and objects already made
// permanent need nothing; the last one is remembered, since registrations
// tend to come in runs from one object.
void __pthread_keep_code(const void *address) noexcept {
    static std::atomic<link_map *> last_kept{nullptr};
    dl_find_object found{};
    if (_dl_find_object(const_cast<void *>(address), &found) != 0) {
        return;
    }
    link_map *map = found.dlfo_link_map;
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0' ||
        last_kept.load(std::memory_order_relaxed) == map) {
        return;
    }
    if (dlopen(map->l_name, RTLD_NOLOAD | RTLD_NODELETE | RTLD_LAZY) != nullptr) {
        last_kept.store(map, std::memory_order_relaxed);
    }
}
#else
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

// The static archive keeps nothing: its registry is reached only by the
// program it is linked into, whose code is never unloaded. (Taking the dynamic
// loader's interfaces would also make the linker warn about every fully static
// program.)
void __pthread_keep_code(const void * /*address*/) noexcept {}
#endif

}  // extern "C"

#ifdef PTFORK_INTERPOSE

// The C library's version names for fork and __register_atfork differ per
// architecture; the build names them, as the export map must name the same.
#if !defined(PTFORK_LIBC_BASE) || !defined(PTFORK_LIBC_ATFORK)
#error "the build defines PTFORK_LIBC_BASE and PTFORK_LIBC_ATFORK"
#endif

namespace {

// The depth of our own forks on this thread; while it is above zero, the
// triple below leaves the walks to fork itself. Initial-exec, so that reading
// it never allocates, even in a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local int our_forks = 0;

// The heads that each C-library duplication in progress on this thread read
// in its prepare phase; such duplications nest only through handlers.
constexpr int max_nested = 8;
__attribute__((tls_model("initial-exec"))) thread_local atfork_heads walks[max_nested];
__attribute__((tls_model("initial-exec"))) thread_local int walks_open = 0;

void c_library_prepare() {
    if (our_forks == 0 && walks_open < max_nested) {
        __pthread_fork_prepare(&walks[walks_open++]);
    }
}

void c_library_parent() {
    if (our_forks == 0 && walks_open > 0) {
        __pthread_fork_parent(&walks[--walks_open]);
    }
}

void c_library_child() {
    if (our_forks == 0 && walks_open > 0) {
        __pthread_fork_child(&walks[--walks_open]);
    }
}

using register_fn = int (*)(void (*)(), void (*)(), void (*)(), void *);

// Runs once, when the library is loaded. The C library's entry is looked up in
// the C library itself, since ours now answers to its name. This library
// never unloads (it is linked -z nodelete), so the triple stays valid.
__attribute__((constructor)) void join_the_c_library() {
    void *libc = dlopen(LIBC_SO, RTLD_NOLOAD | RTLD_LAZY);
    auto c_library_register =
        reinterpret_cast<register_fn>(dlvsym(libc, "__register_atfork", PTFORK_LIBC_ATFORK));
    if (c_library_register != nullptr) {
        c_library_register(c_library_prepare, c_library_parent, c_library_child, nullptr);
    }
}

}  // namespace

extern "C" {

// The C library's fork, reached through its own version: our fork answers to
// its plain name.
pid_t c_library_fork(void) noexcept;
__asm__(".symver c_library_fork, __fork@" PTFORK_LIBC_BASE);

pid_t __fork(void) noexcept {
    ++our_forks;
    pid_t pid = c_library_fork();
    --our_forks;
    return pid;
}

// The C library's registration entry, taken over. The object handle is not
// needed: nodes are never withdrawn, and pthread_atfork keeps the code.
int ptfork_register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                           void * /*dso_handle*/) noexcept {
    return pthread_atfork(prepare, parent, child);
}
__asm__(".symver ptfork_register_atfork, __register_atfork@@" PTFORK_LIBC_ATFORK);

// Our fork and pthread_atfork under the C library's versions, for programs
// linked against the C library to find when this library is preloaded.
pid_t ptfork_fork_as_libc(void) noexcept {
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
