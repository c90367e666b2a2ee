// SPDX-License-Identifier: MIT
// What the musl port shares with the library it is linked into, and what that
// library supplies it: the static archive (linux_musl_archive.cpp), which is
// pinned to the musl it was built against, or the shared library
// (linux_musl_takeover.cpp), which meets whichever musl the program runs on.
#ifndef PTFORK_PLATFORM_LINUX_MUSL_H
#define PTFORK_PLATFORM_LINUX_MUSL_H

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

// musl's struct _IO_FILE, up to the last field the port reads: the same from
// musl 1.1.24 to 1.2.5. Used only where the library says that it holds
// (open_file_list).
struct musl_file {
    unsigned flags;
    unsigned char *rpos, *rend;
    int (*close)(FILE *);
    unsigned char *wend, *wpos;
    unsigned char *unused_1;
    unsigned char *wbase;
    size_t (*read)(FILE *, unsigned char *, size_t);
    size_t (*write)(FILE *, const unsigned char *, size_t);
    off_t (*seek)(FILE *, off_t, int);
    unsigned char *buf;
    size_t buf_size;
    FILE *prev, *next;
    int fd;
    int pipe_pid;
    long lockcount;
    int mode;
    volatile int lock;
    int lbf;
    void *cookie;
    off_t off;
    char *getln_buf;
    void *unused_2;
    unsigned char *shend;
    off_t shlim, shcnt;
    FILE *prev_locked, *next_locked;
};

inline musl_file *view(FILE *f) {
    // Through void: a direct cast raises the alignment (-Wcast-align on Arm).
    // NOLINTNEXTLINE(bugprone-casting-through-void)
    return static_cast<musl_file *>(static_cast<void *>(f));
}

// The lock word holds the owner's thread ID, with this bit set once another
// thread has waited. It is -1 in a stream made while the process never had a
// second thread: musl's first pthread_create sets every listed stream's and
// the standard ones' to 0, and an flockfile does so for its own stream.
constexpr int maybe_waiters = 0x40000000;
constexpr int never_threaded = -1;

// Supplied by the library: whether the layout above holds for the running
// musl, and if so, in *member, a stream on musl's open-file list, from which
// the new process walks the list both ways: null where the list is empty.
// Where the layout does not hold, no stream is reset.
bool open_file_list(FILE **member);

// Supplied by the library: the standard stream on descriptor `fd` (0 to 2),
// or null where the program links none.
FILE *standard_stream(int fd);

// Supplied by the library: whether stream locks may name other threads than
// this one's line of forking threads: every process descended from one that
// ever had a second thread. Where that cannot be told, assume so.
bool ever_threaded();

// Supplied by the library: drops, in a new process, the claims of threads
// that it does not have, on every step that the library takes once.
void forget_gone_claims();

// Notes the forking thread's ID, which its own stream locks name in the new
// process, where it has another ID (see __fresetlockfiles).
void note_forking_thread(pid_t self);

// musl's fork, as the archive or the shared library reaches it.
using fork_fn = pid_t (*)(void);

// Notes the forking thread where the new process will need it, before the
// duplication and once more in the new process right after it: a handler
// that musl's fork ran in between may have forked on its own. Inline, as
// each library's fork is little more than this.
inline pid_t duplicate_noting_the_thread(fork_fn duplicate) {
    if (!ever_threaded()) {
        return duplicate();
    }
    pid_t self = gettid();
    note_forking_thread(self);
    pid_t pid = duplicate();
    if (pid == 0) {
        note_forking_thread(self);
        forget_gone_claims();
    }
    return pid;
}

#endif
