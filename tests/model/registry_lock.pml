/* SPDX-License-Identifier: MIT
 *
 * The registry lock of ptfork.cpp, its waiters, the registrations it guards,
 * signal handlers that nest on any thread at any step, and the processes that
 * fork makes, each with its recovery. tests/model/check.sh checks it
 * exhaustively, in several sizes, and checks that the old reset fails.
 *
 * A step here is one atomic access of the C++ (or a run of accesses that
 * nothing else can tell apart), and a signal may arrive between any two.
 * Each step names the function of ptfork.cpp it stands for: when that code
 * changes, this changes with it.
 *
 * Threads. Each thread is a `th` process whose stack of frames lives in
 * arrays: a registration (pthread_atfork, with pthread_registry_lock and
 * pthread_registry_unlock in it), fork (called by a signal handler, or by a
 * first thread), and the C library's own duplication (daemon, forkpty), which
 * reaches the unit through the port's triple: takeover_prepare ends with
 * pthread_begin_duplication, takeover_parent starts with
 * pthread_end_duplication, and in the new process takeover_child calls
 * __pthread_fork_recover (pthread_end_duplication(0)) and then
 * __pthread_fork_child (platform/takeover.cpp, for both C libraries; where
 * the port holds signals back across its C library's fork, as musl's does,
 * they are held from the end of the prepare phase, as HOLD_ACROSS does).
 * Every fork marks its duplication (pthread_duplicate_marked): it asks
 * __pthread_threaded, then pthread_begin_duplication counts the depth and,
 * outermost, sets `from` (the process, or 0 where it had one thread) and
 * clears `nested` and `recovered_in`, or, inside another, sets `nested`.
 * After the C library's fork, pthread_end_duplication(0) in the new process
 * goes on at once if nothing is nested and the lock is free with nobody
 * counted, and otherwise calls pthread_recover_once(gettid()), which holds
 * signals back, recovers
 * unless `recovered_in` is that process, and sets it; then the depth comes
 * down. A registration that finds the lock held asks pthread_recover_if_new
 * once: inside a duplication with a `from`, in another process, it calls
 * pthread_recover_once(gettid()) too. By default nothing holds signals back
 * around the C library's fork (the GNU C library), so a signal may come
 * anywhere between the marks, in either process, and between each read of
 * the process ID and its use. The C library's fork takes its
 * allocator's lock (the arena) just before the duplication and lets it go in
 * both processes; nothing of ours runs while it holds it, and a handler there
 * would wait on it with the C library alone too, so taking it, duplicating
 * and letting it go are one step, which waits while another thread holds it.
 * The walks are not modelled: they take no lock and wait for nobody.
 * Thread identities are pthread_self() values. A thread that a new process
 * starts may get the identity of a thread gone from it: the C library reuses
 * the gone threads' stacks, and pthread_self() is an address in them.
 *
 * Processes. A new process's memory is a copy of its parent's, with only the
 * forking thread in it, on the frames it had; the kernel's futex queue is not
 * copied. Processes share nothing once forked, so each duplication goes on
 * in one of the two, chosen there, and the other's threads stop: the search
 * takes both choices, which gives every run of each process without pairing
 * it with every run of the other. So the memory below is the memory of the
 * process being followed, and a duplication that follows the new process
 * keeps it as it is and stops every other thread.
 *
 * Checked: never two holders; every process ends with every thread done, so
 * nobody sleeps forever (Spin's invalid end states); in every process each
 * node is linked at most once and no list is a cycle; when a process's
 * threads are all done, each registration is whole or absent there, whole if
 * its call returned, the lock is free and no pending record is published; a
 * waiter's count is never taken below zero; the first process's count is
 * back at zero and the lock is not marked contended.
 *
 * Switches (spin -DNAME=VALUE):
 *   LISTS    1: each registration's three insertions step by step, with the
 *            checks on the lists; 0: a registration is its lock, its pending
 *            record and its unlock, for the lock's own checks with more
 *            threads (1)
 *   NT       threads in the first process, each making one registration (2)
 *   MAXFORK  duplications in all, in every process (1)
 *   SPINS    plain attempts before a waiter counts itself (1): the tries
 *            of pthread_registry_lock, with their pauses, as extra attempts
 *   CLIB     the last first thread calls the C library's own duplication
 *            instead of registering
 *   FORKER   the last first thread calls fork instead of registering; with
 *            NT=1 the process has never had another thread, until a
 *            handler's fork starts one in its new process
 *   HOLD_ACROSS  signals held back as musl's port holds them (and as the GNU
 *            C library's did before): fork, where the process has had
 *            another thread, from just before the C library's fork until the
 *            new process has recovered; the triple, always, from the end of
 *            takeover_prepare until takeover_parent, or until the new
 *            process has recovered
 *   STW      a stop-the-world collector in the first process, and a thread
 *            that takes the arena: the collector sends every other thread a
 *            signal, waits until each has answered from its handler, where
 *            each waits until the collector resumes them all. With
 *            HOLD_ACROSS, -DSTW -DFORKER -DNT=1 (or -DCLIB) fails (invalid
 *            end state): the arena's holder is stopped, the forking thread
 *            waits for the arena with signals held back, and the collector
 *            for its answer
 *   STALE_PID  pthread_recover_once as it was first written: the caller
 *            read the process ID before the hold. -DFORKER -DLISTS=0 -DNT=2
 *            -DMAXFORK=2 (or -DCLIB) fails (holders <= 1): the new process
 *            of a fork that caught the lock held reads its ID, and a handler
 *            there forks before the hold; the handler's new process recovers,
 *            names itself in `recovered_in`, starts a thread that takes the
 *            lock, and returns into the outer recovery, whose stale ID is not
 *            `recovered_in`, so it takes the lock from that thread
 *   FROM_THREADED  `from` noted only where the process may have another
 *            thread, 0 elsewhere. -DFORKER -DNT=1 -DMAXFORK=2 (or -DCLIB, or
 *            with -DHOLD_ACROSS) fails (invalid end state): a handler forks
 *            between fork's __pthread_threaded and its duplication, and its
 *            new process, where fork goes on, starts a thread that takes the
 *            lock; the duplication there copies the lock held, and a handler
 *            in the newest process that registers before the recovery finds
 *            `from` 0, so it does not recover, and waits for a thread that
 *            is gone
 *   NO_NESTED  the fast path of pthread_end_duplication without `nested`.
 *            With -DFORKER -DNT=1 -DMAXFORK=2 (and the repairs) it fails
 *            (holders <= 1): a handler's fork inside another finds the lock
 *            free and leaves `recovered_in` as it was, the new process
 *            starts a thread that takes the lock, and a registration of a
 *            later handler there, still inside the outer duplication, takes
 *            it over from that thread
 *   GSIGS    signals that a thread started in a new process may take (0)
 *   CSIGS    signals that the forking thread may take again in the new
 *            process (1)
 *   OLD_RESET  the lock and the new process's reset as they were before the
 *            takeover (a761d45): a waiter counted itself once, its decrement
 *            stopped at zero, and the new process freed a gone holder's lock
 *            and set the count to zero. Signals are held as with HOLD_ACROSS
 *            (which it implies), as they were then, so that what fails is
 *            the count.
 *   RESET_COUNT  today's lock and takeover, but the recovery sets the count
 *            to zero before it releases: the rule that the count is kept
 *   MARK_FIRST  a sleeper marks the lock contended before it reads
 *            wake_sequence: a release between the two clears the mark and
 *            changes wake_sequence before the read, and the holder that the
 *            last try then finds releases without a wake
 *   MARK_ONCE  a sleeper marks the lock only before its first sleep: the
 *            release that woke it cleared the mark, so if it must sleep
 *            again nobody will wake it
 *   FSIGS    signals that each first thread may take (1); with 0 and NT=3,
 *            two threads can sleep on the lock at once
 *   RECOVER_ALWAYS  fork recovers in every new process at once, whatever
 *            the lock and `recovered_in` say, with signals open. With it,
 *            -DFORKER -DNT=1 -DMAXFORK=2 fails (holders <= 1): in the new
 *            process, before the recovery, a handler forks, starts a thread
 *            in its own new process, and that thread takes the lock, which
 *            the recovery then takes from it, as CLIB_UNHELD does.
 *   CLIB_UNHELD  the triple as it was before 6f9af11: the C library's
 *            duplication held no signals, and __pthread_fork_child recovered
 *            first, whatever `recovered_in` says. A handler that forks before
 *            the recovery can start a thread that takes the lock, which the
 *            recovery then takes from a live thread. (A handler that registered there would wait for a
 *            thread that is gone, as the C library's own locks do there, so
 *            this variant lets in only handlers that fork until then.)
 */

#ifndef LISTS
#define LISTS 1
#endif
#ifndef NT
#define NT 2
#endif
#ifndef MAXFORK
#define MAXFORK 1
#endif
#ifndef SPINS
#define SPINS 1
#endif
#ifndef GSIGS
#define GSIGS 0
#endif
#ifndef CSIGS
#define CSIGS 1
#endif
#ifndef FSIGS
#define FSIGS 1
#endif
#if defined(OLD_RESET) && !defined(HOLD_ACROSS)
#define HOLD_ACROSS     /* the old reset is checked with the hold it had */
#endif
#ifdef STW
#define NALLOC 1        /* the thread that takes the arena */
#else
#define NALLOC 0
#endif

#define NSLOT (NT + NALLOC + MAXFORK) /* thread records: the first threads, and one per new process */
#define MAXD 2                        /* frames a thread stacks: its own and one handler's */
#define NREG (2 * NT + 2 * MAXFORK)   /* registrations, nested ones included */
#define NNODE (3 * NREG)
#define NIL 255
#define LHEAD 254                     /* a link that is the list's head word (its anchor's next) */

/* The three lists; node (r, list) is registration r's block's node there. */
#define PREP 0
#define PAR 1
#define CHI 2
#define NODE(r, k) ((r) * 3 + (k))

/* Frame kinds. */
#define K_REG 1     /* pthread_atfork */
#define K_FORK 2    /* fork, called by a signal handler or a first thread */
#define K_CLIB 3    /* the C library's own duplication, around the port's triple */
#define K_ALLOC 4   /* STW: the allocator, inside the arena */

/* Steps. */
#define A_ENTER 1   /* pthread_registry_lock: owner == self?, then the plain attempt */
#define L_TRY 2     /* pthread_registry_lock: the plain compare-and-swap (spinning) */
#define L_COUNT 3   /* pthread_registry_lock: fetch_add waiters */
#define L_SEEN 4    /* pthread_registry_lock: seen = wake_sequence */
#define L_CAS 5     /* pthread_registry_lock: the counted compare-and-swap */
#define L_SLEEP 6   /* pthread_futex: FUTEX_WAIT on wake_sequence if it is seen */
#define L_ASLEEP 7  /* pthread_futex: asleep in the kernel */
#define L_RESTART 8 /* pthread_futex: after a signal handler, restarted or EINTR */
#define L_UNCOUNT 9 /* pthread_registry_lock: fetch_sub waiters */
#define A_PUB 10    /* pthread_atfork: publish the pending record */
#define I_HOLDS 11  /* pthread_finish_insert: pthread_list_contains */
#define I_PLACE 12  /* pthread_insert_list: the place, pthread_list_end, node->next = the null read there */
#define I_LOAD 13   /* pthread_insert_list, at the front: next = load link, node->next = next */
#define I_CAS 14    /* pthread_insert_list: compare-and-swap of the link */
#define I_NEWEST 15 /* pthread_insert_list, at the end: list->newest = node */
#define A_UNPUB 16  /* pthread_atfork: unpublish the pending record */
#define U_CLEAR 17  /* pthread_registry_unlock: owner = 0 */
#define U_READ 18   /* pthread_registry_unlock: contended? (the old lock: waiters != 0?) */
#define U_BUMP 19   /* pthread_registry_unlock: ++wake_sequence */
#define U_WAKE 20   /* pthread_futex: FUTEX_WAKE of one */
#define F_DUP 21    /* pthread_duplicate_marked: threaded = __pthread_threaded() */
#define F_PREL 22   /* fork, parent: pthread_end_duplication, release signals, the parent walk */
#define F_CHILD 23  /* fork, new process: reset main thread and streams, end_duplication: nested, owner, waiters? gettid() */
#define F_CREL 24   /* fork, new process: release signals, the child walk */
#define C_DUP 25    /* __pthread_fork_prepare, after its walk: threaded = __pthread_threaded() */
#define C_CDONE 26  /* takeover_child: release signals, __pthread_fork_child */
#define R_OWNER 27  /* pthread_recover_registry 1: holder = owner */
#define R_WAIT 28   /* pthread_recover_registry 1: waiters == 0? */
#define R_TAKE 29   /* pthread_recover_registry 2: the takeover compare-and-swap */
#define R_P 30      /* pthread_recover_registry 3: p = pthread_atfork_pending */
#define R_CLEAR 31  /* pthread_recover_registry 3: pending = nullptr; 4: unlock */
#define O_OWNER 32  /* old __pthread_fork_child: holder = owner */
#define O_FREE 33   /* old __pthread_fork_child: owner = 0 */
#define O_WAIT 34   /* old __pthread_fork_child: waiters = 0, ++wake_sequence */
#define R_UNCOUNT 35 /* RESET_COUNT: waiters = 0 before the release */
#define L_MARK 36   /* pthread_registry_lock: contended = 1 */
#define U_XCHG 37   /* pthread_registry_unlock: exchange contended with 0 */
#define R_MARK 38   /* pthread_recover_registry 4: waiters != 0? contended = 1 */
#define L_SEEN1 39  /* MARK_ONCE: seen = wake_sequence, after a sleep, not marking again */
#define F_CLONE 40  /* fork: the C library's fork takes the arena, duplicates, lets it go */
#define C_CLONE 41  /* the C library's duplication: takes the arena, duplicates, lets it go */
#define C_PEND 42   /* takeover_parent: release signals (HOLD_ACROSS), pthread_end_duplication */
#define C_CHILD 43  /* takeover_child: __pthread_fork_recover: nested, owner, waiters? gettid() */
#define L_RECOV 44  /* pthread_registry_lock, first try failed: pthread_recover_if_new: depth, from, gettid() */
#define R_DONE 45   /* pthread_recover_once: recovered_in = self, release signals */
#define M_TAKE 46   /* STW: the allocator takes the arena */
#define M_FREE 47   /* STW: the allocator lets the arena go */
#define R_ONCE 48   /* pthread_recover_once: hold signals; recovered_in != self? */
#define E_DEC 49    /* pthread_end_duplication: --depth */
#define F_BEGIN 50  /* pthread_duplicate_marked: pthread_begin_duplication(threaded) */
#define F_HOLD 51   /* pthread_duplicate_marked, HOLD_ACROSS and threaded: hold signals */
#define C_BEGIN 52  /* __pthread_fork_prepare: pthread_begin_duplication(threaded) */
#define C_HOLD 53   /* HOLD_ACROSS: takeover_prepare holds signals */
#define C_PDEC 54   /* HOLD_ACROSS: __pthread_fork_parent: pthread_end_duplication(1) */

/* Where a called step returns (the ret field). */
#define A_INS2 1    /* pthread_atfork: the child insertion next */
#define A_INS3 2    /* pthread_atfork: the prepare insertion next */
#define A_UNPUBR 3  /* pthread_atfork: unpublish next */
#define A_DONE 4    /* pthread_atfork returns */
#define R_F2 5      /* pthread_recover_registry: finish the child insertion */
#define R_F3 6      /* pthread_recover_registry: finish the prepare insertion */
#define R_NEXT 7    /* pthread_recover_registry: p = p->outer */
#define R_END 8     /* pthread_recover_registry returns */

/* The memory of the process being followed. */
byte owner;                 /* atfork_lock.owner: a thread identity, or 0 */
byte waiters;               /* atfork_lock.waiters */
byte wake_sequence;         /* atfork_lock.wake_sequence */
bit contended;              /* atfork_lock.contended */
byte pending = NIL;         /* pthread_atfork_pending: a registration, or NIL */
byte outer[NREG];           /* atfork_pending.outer of each registration's record */
byte head[3];               /* atfork_list.anchor.next */
byte newest[3];             /* atfork_list.newest: NIL for the anchor */
byte next[NNODE];           /* atfork_node.next */
bit returned[NREG];         /* the registration's call returned (here, or before the copy) */
bit threaded = (NT + NALLOC > 1);  /* the process has had another thread: __pthread_threaded */
byte arena;                 /* the C library's allocator lock (STW): its holder, or 0 */

/* What the search keeps: the process followed, the threads of the one left
 * behind that have still to stop, the threads alive here and how many of
 * them hold the lock (a nested registration that finds owner == self holds
 * nothing of its own). */
byte proc = 0;
byte dying = 0;
byte alive = NT + NALLOC;
byte holders = 0;
bit gstarted = 0;
byte forks = 0;
byte nslot = NT + NALLOC;
byte nreg = 0;

/* Each thread. */
byte tid[NSLOT];            /* pthread_self() */
byte tproc[NSLOT];          /* its process */
byte d[NSLOT];              /* frames on its stack */
byte sig[NSLOT];            /* signals it may still take */
bit held[NSLOT];            /* signals held back */
bit noreg[NSLOT];           /* CLIB_UNHELD: in the C library's path, before its recovery */
bit queued[NSLOT];          /* asleep on wake_sequence */
bit holding[NSLOT];         /* holds the lock */
byte dep[NSLOT];            /* pthread_atfork_duplication.depth */
bit nst[NSLOT];             /* pthread_atfork_duplication.nested */
byte from[NSLOT];           /* pthread_atfork_duplication.from: PID(a process), or 0 */
byte recp[NSLOT];           /* pthread_atfork_duplication.recovered_in: PID(a process), or 0 */

/* STW: the collector's stop signal, pending on a thread; a thread in its
 * handler, waiting to be resumed; the threads the collector still waits
 * for; its round (0 not yet, 1 stopping, 2 done). */
bit pend[NSLOT];
bit stopped[NSLOT];
byte unanswered;
byte gcphase;

/* Each frame, at thread * MAXD + depth. */
byte fk[NSLOT * MAXD];      /* kind */
byte pc[NSLOT * MAXD];      /* step */
byte fr[NSLOT * MAXD];      /* pthread_atfork: its registration */
bit lk[NSLOT * MAXD];       /* pthread_atfork: locked */
bit tk[NSLOT * MAXD];       /* pthread_registry_lock: taken */
byte seen[NSLOT * MAXD];    /* pthread_registry_lock: seen */
byte tries[NSLOT * MAXD];   /* pthread_registry_lock: tries */
byte lst[NSLOT * MAXD];     /* pthread_insert_list: the list */
byte nd[NSLOT * MAXD];      /* pthread_insert_list: the node */
byte lnk[NSLOT * MAXD];     /* pthread_insert_list: link (LHEAD, or the node whose next it is) */
byte nx[NSLOT * MAXD];      /* pthread_insert_list: next */
byte ret[NSLOT * MAXD];     /* where the called step returns */
byte hold[NSLOT * MAXD];    /* pthread_recover_registry: holder */
byte pp[NSLOT * MAXD];      /* pthread_recover_registry: p */
byte sf[NSLOT * MAXD];      /* pthread_recover_once: self, PID(a process) */

/* Scratch within one atomic step, never part of the state. */
hidden byte v, m, w, st, i, j, x, g, found, woke;

#define T (me * MAXD + d[me] - 1)
#define LINK(k, l) (l == LHEAD -> head[k] : next[l])
#define CAN_REG (!noreg[me] && nreg < NREG)
#define CAN_FORK (forks < MAXFORK)
#define PID(p) ((p) + 1)           /* gettid() of the forking thread in a process: never 0 */
#ifdef NO_NESTED
#define NESTED 0
#else
#define NESTED nst[me]
#endif
/* The mask that pthread_recover_once restores: what fork or the triple held */
#ifdef HOLD_ACROSS
#define HELD_FORK lk[T]
#else
#define HELD_FORK 0
#endif
#if defined(HOLD_ACROSS) && !defined(CLIB_UNHELD)
#define HELD_CLIB 1
#else
#define HELD_CLIB 0
#endif
/* A step that waits for the arena (the C library's fork, the allocator) */
#define READY ((pc[T] != L_ASLEEP || !queued[me]) && \
               ((pc[T] != F_CLONE && pc[T] != C_CLONE && pc[T] != M_TAKE) || arena == 0))

/* pthread_list_contains, and the walk of every check: no list is ever a cycle. */
inline find(k, node) {
    found = 0;
    st = 0;
    v = head[k];
    do
    :: v == NIL -> break
    :: v != NIL ->
        if
        :: v == node -> found = 1
        :: else -> skip
        fi;
        st++;
        assert(st <= NNODE);    /* a list that never ends is a cycle */
        v = next[v]
    od
}

/* pthread_list_end: from the node the last append linked, or the anchor,
 * along to the null link. */
inline place_end(k) {
    m = newest[k];
    if
    :: m == NIL -> lnk[T] = LHEAD
    :: else -> lnk[T] = m
    fi;
    st = 0;
    v = LINK(k, lnk[T]);
    do
    :: v == NIL -> break
    :: v != NIL ->
        lnk[T] = v;
        st++;
        assert(st <= NNODE);
        v = next[v]
    od
}

/* pthread_futex: FUTEX_WAKE of one sleeper on wake_sequence, any of them. */
inline wake_one() {
    woke = 0;
    w = 0;
    do
    :: w >= NSLOT -> break
    :: w < NSLOT && queued[w] -> queued[w] = 0; woke = 1; break
    :: w < NSLOT -> w++
    od;
    w = 0;  /* passing every sleeper over wakes the first */
    do
    :: woke || w >= NSLOT -> break
    :: else ->
        if
        :: queued[w] -> queued[w] = 0; woke = 1
        :: else -> w++
        fi
    od
}

inline acquired() {
    holding[me] = 1;
    holders++;
    assert(holders <= 1);   /* never two holders */
}

inline clear_frame(f) {
    fk[f] = 0; pc[f] = 0; fr[f] = 0; lk[f] = 0; tk[f] = 0; seen[f] = 0; tries[f] = 0;
    lst[f] = 0; nd[f] = 0; lnk[f] = 0; nx[f] = 0; ret[f] = 0; hold[f] = 0; pp[f] = 0; sf[f] = 0
}

inline push(kind, step) {
    d[me]++;
    fk[T] = kind;
    pc[T] = step
}

inline pop() {
    clear_frame(T);
    d[me]--
}

/* pthread_insert_list, called to put at the front of the prepare list, or
 * at the end of the other two (append). */
inline call_insert(k, node, back) {
    lst[T] = k;
    nd[T] = node;
    ret[T] = back;
    if
    :: k == PREP -> lnk[T] = LHEAD; pc[T] = I_LOAD
    :: else -> pc[T] = I_PLACE
    fi
}

/* pthread_finish_insert, called by pthread_recover_registry. */
inline call_finish(k, node, back) {
    lst[T] = k;
    nd[T] = node;
    ret[T] = back;
    pc[T] = I_HOLDS
}

inline call_unlock(back) {
    ret[T] = back;
    pc[T] = U_CLEAR
}

/* A thread that the new process starts once its fork has returned, making a
 * registration of its own. Its identity is a new one, or that of any thread
 * gone from this process. */
inline start_g() {
    if
    :: nslot < NSLOT && !gstarted ->
        gstarted = 1;
        select(g : 1 .. NT + 1);
        if
        :: g == tid[me] -> g = NT + 1 + proc   /* that one is alive: a new one */
        :: else -> skip
        fi;
        x = nslot;
        nslot++;
        tid[x] = g;
        tproc[x] = proc;
        sig[x] = GSIGS;
        dep[x] = 0;
        nst[x] = 0;
        recp[x] = 0;
        from[x] = 0;
        d[x] = 1;
        fk[x * MAXD] = K_REG;
        pc[x * MAXD] = A_ENTER;
        fr[x * MAXD] = nreg;
        nreg++;
        alive++;
        threaded = 1;
        printf("@ P%d T%d starts thread T%d\n", proc, tid[me], g);
        run th(x)
    :: skip
    fi
}

/* The duplication, followed into the new process: the memory is the copy,
 * this thread is the only one, nobody is asleep in its kernel, and the lock
 * is held here only if this thread held it. */
inline new_process() {
    dying = alive - 1;
    alive = 1;
    proc = forks;
    printf("@ P%d T%d: the new process P%d goes on, alone\n", tproc[me], tid[me], proc);
    tproc[me] = proc;
    holders = holding[me];
    gstarted = 0;
    sig[me] = CSIGS;
    pend[me] = 0;   /* pending signals are not copied */
    for (i : 0 .. NSLOT - 1) {
        queued[i] = 0
    }
}

/* When every thread of the process followed is done. */
inline check_process() {
    assert(owner == 0);
    assert(holders == 0);
    assert(pending == NIL);
    assert(arena == 0);
    if
    :: proc == 0 -> assert(waiters == 0 && !contended)  /* a new process keeps gone threads' */
    :: else -> skip
    fi;
#if LISTS
    for (j : 0 .. NREG - 1) {
        w = 0;
        for (x : 0 .. 2) {
            find(x, NODE(j, x));
            if
            :: found -> w++
            :: else -> skip
            fi
        }
        assert(w == 0 || w == 3);   /* whole or absent */
        assert(!returned[j] || w == 3)  /* whole once its call returned */
    }
#endif
    skip
}

/* pthread_recover_registry returns to pthread_recover_once, called by
 * pthread_end_duplication (fork in the new process, or takeover_child
 * through __pthread_fork_recover) or by pthread_recover_if_new (a
 * registration). */
inline recovered() {
    ret[T] = 0;
    hold[T] = 0;
    pp[T] = 0;
    pc[T] = R_DONE
}

/* pthread_registry_lock after a failed plain attempt: spin, or count. */
inline spin_on() {
    if
    :: tries[T] + 1 < SPINS -> tries[T]++; pc[T] = L_TRY
    :: else -> tries[T] = SPINS; pc[T] = L_COUNT
    fi
}

/* pthread_begin_duplication(thr) */
inline begin_dup(thr) {
    if
    :: dep[me] == 0 ->
#ifndef FROM_THREADED
        from[me] = PID(tproc[me]);
#else
        if
        :: thr -> from[me] = PID(tproc[me])
        :: else -> from[me] = 0
        fi;
#endif
        nst[me] = 0;
        recp[me] = 0
    :: else -> nst[me] = 1
    fi;
    dep[me]++
}

/* pthread_end_duplication(0): the fast path, or pthread_recover_once(gettid()) */
inline end_test() {
    if
    :: NESTED || owner != 0 || waiters != 0 -> sf[T] = PID(tproc[me]); pc[T] = R_ONCE
    :: else -> pc[T] = E_DEC
    fi
}

/* pthread_recover_once returns, with the mask it saved */
inline once_returns() {
    if
    :: fk[T] == K_FORK -> held[me] = HELD_FORK; pc[T] = E_DEC
    :: fk[T] == K_CLIB -> held[me] = HELD_CLIB; pc[T] = E_DEC
    :: fk[T] == K_REG -> held[me] = 0; sf[T] = 0; spin_on()
    fi
}

/* pthread_end_duplication's --depth */
inline end_dup() {
    if
    :: dep[me] > 0 -> dep[me]--
    :: else -> skip
    fi
}

/* A called step's return to where its caller goes on. */
inline sub_return() {
    if
    :: ret[T] == A_INS2 -> call_insert(CHI, NODE(fr[T], CHI), A_INS3)
    :: ret[T] == A_INS3 -> call_insert(PREP, NODE(fr[T], PREP), A_UNPUBR)
    :: ret[T] == A_UNPUBR -> ret[T] = 0; pc[T] = A_UNPUB
    :: ret[T] == A_DONE -> returned[fr[T]] = 1; pop()
    :: ret[T] == R_F2 -> call_finish(CHI, NODE(pp[T], CHI), R_F3)
    :: ret[T] == R_F3 -> call_finish(PREP, NODE(pp[T], PREP), R_NEXT)
    :: ret[T] == R_NEXT ->
        pp[T] = outer[pp[T]];
        if
        :: pp[T] == NIL -> ret[T] = 0; pc[T] = R_CLEAR
        :: else -> call_finish(PAR, NODE(pp[T], PAR), R_F2)
        fi
    :: ret[T] == R_END -> recovered()
    fi
}

inline recovery_returns() {
    ret[T] = R_END;
    sub_return()
}

/* pthread_registry_lock: the plain attempt, and spinning. (The load of the
 * owner before it is a step of its own in the code; but nothing can make
 * the owner name this thread but this thread, so such a step would add no
 * outcome.) */
inline try_plain() {
    if
    :: owner == 0 -> owner = tid[me]; acquired(); lk[T] = 1; tries[T] = 0; pc[T] = A_PUB
    :: else ->
#ifdef OLD_RESET
        pc[T] = L_COUNT
#else
        if
        :: tries[T] == 0 -> pc[T] = L_RECOV
        :: else -> spin_on()
        fi
#endif
    fi
}

/* After the futex wait: the old lock, and today's, read wake_sequence again
 * at once, today's to mark the lock again. */
inline after_wait() {
#if defined(MARK_ONCE)
    pc[T] = L_SEEN1
#elif defined(MARK_FIRST)
    pc[T] = L_MARK
#else
    pc[T] = L_SEEN
#endif
}

inline step() {
    printf("@ P%d T%d f%d %d owner=%d waiters=%d wake_sequence=%d contended=%d\n", proc, tid[me],
           d[me], pc[T], owner, waiters, wake_sequence, contended);
    if
    /* pthread_atfork, then pthread_registry_lock */
    :: pc[T] == A_ENTER ->
        if
        :: owner == tid[me] -> lk[T] = 0; pc[T] = A_PUB  /* a handler on the holder's thread */
        :: else -> try_plain()
        fi
    :: pc[T] == L_TRY -> try_plain()
    :: pc[T] == L_RECOV ->      /* pthread_recover_if_new: depth, from, gettid() */
        if
        :: dep[me] != 0 && from[me] != 0 && PID(tproc[me]) != from[me] ->
            sf[T] = PID(tproc[me]);
            pc[T] = R_ONCE
        :: else -> spin_on()
        fi
    :: pc[T] == R_ONCE ->
        held[me] = 1;
#ifndef STALE_PID
        sf[T] = PID(tproc[me]);
#endif
        if
        :: recp[me] != sf[T] -> pc[T] = R_OWNER
        :: else -> once_returns()
        fi
    :: pc[T] == E_DEC ->
        end_dup();
        sf[T] = 0;
        if
        :: fk[T] == K_FORK -> pc[T] = F_CREL
        :: else -> pc[T] = C_CDONE
        fi
#if defined(OLD_RESET)
    :: pc[T] == L_COUNT -> waiters++; pc[T] = L_SEEN
    :: pc[T] == L_SEEN -> seen[T] = wake_sequence; pc[T] = L_CAS
#elif defined(MARK_FIRST)
    :: pc[T] == L_COUNT -> waiters++; pc[T] = L_MARK
    :: pc[T] == L_MARK -> contended = 1; pc[T] = L_SEEN
    :: pc[T] == L_SEEN -> seen[T] = wake_sequence; pc[T] = L_CAS
#else
    :: pc[T] == L_COUNT -> waiters++; pc[T] = L_SEEN
    :: pc[T] == L_SEEN -> seen[T] = wake_sequence; pc[T] = L_MARK
    :: pc[T] == L_MARK -> contended = 1; pc[T] = L_CAS
#endif
    :: pc[T] == L_SEEN1 -> seen[T] = wake_sequence; pc[T] = L_CAS
    :: pc[T] == L_CAS ->
        if
        :: owner == 0 -> owner = tid[me]; acquired(); tk[T] = 1; pc[T] = L_UNCOUNT
        :: else -> pc[T] = L_SLEEP
        fi
    :: pc[T] == L_SLEEP || pc[T] == L_RESTART ->
        if
        :: wake_sequence == seen[T] -> queued[me] = 1; pc[T] = L_ASLEEP
        :: wake_sequence != seen[T] -> after_wait()              /* EAGAIN */
        :: pc[T] == L_RESTART -> after_wait()           /* EINTR: no SA_RESTART */
        fi
    :: pc[T] == L_ASLEEP -> after_wait()                /* woken */
    :: pc[T] == L_UNCOUNT ->
#ifdef OLD_RESET
        if
        :: waiters > 0 -> waiters--     /* never below zero */
        :: else -> skip
        fi;
        tk[T] = 0; seen[T] = 0; lk[T] = 1; pc[T] = A_PUB
#else
        assert(waiters > 0);            /* a kept count is never too low */
        waiters--;
        seen[T] = 0;
        tk[T] = 0; tries[T] = 0; lk[T] = 1; pc[T] = A_PUB
#endif
    /* pthread_atfork: publish, three insertions, unpublish, unlock */
    :: pc[T] == A_PUB ->
        outer[fr[T]] = pending;
        pending = fr[T];
#if LISTS
        call_insert(PAR, NODE(fr[T], PAR), A_INS2)
#else
        pc[T] = A_UNPUB
#endif
    :: pc[T] == A_UNPUB ->
        pending = outer[fr[T]];
        outer[fr[T]] = NIL;             /* the record's frame is gone */
        if
        :: lk[T] -> call_unlock(A_DONE)
        :: else -> returned[fr[T]] = 1; pop()
        fi
    /* pthread_finish_insert, pthread_insert_list */
    :: pc[T] == I_HOLDS ->
        find(lst[T], nd[T]);
        if
        :: found -> sub_return()
        :: else -> call_insert(lst[T], nd[T], ret[T])
        fi
    :: pc[T] == I_PLACE ->
        place_end(lst[T]);
        nx[T] = NIL;
        next[nd[T]] = NIL;
        pc[T] = I_CAS
    :: pc[T] == I_LOAD ->
        nx[T] = LINK(lst[T], lnk[T]);
        next[nd[T]] = nx[T];
        pc[T] = I_CAS
    :: pc[T] == I_CAS ->
        if
        :: LINK(lst[T], lnk[T]) == nx[T] ->
            nx[T] = 0;
            find(lst[T], nd[T]);
            assert(!found);             /* a node is linked once */
            if
            :: lnk[T] == LHEAD -> head[lst[T]] = nd[T]
            :: else -> next[lnk[T]] = nd[T]
            fi;
            find(lst[T], NIL);          /* and the list still ends */
            if
            :: lst[T] == PREP ->        /* newest stays at the anchor */
                lnk[T] = 0; lst[T] = 0; nd[T] = 0;
                sub_return()
            :: else -> pc[T] = I_NEWEST
            fi
        :: else ->
            nx[T] = 0;
            if
            :: lst[T] == PREP -> pc[T] = I_LOAD
            :: else -> pc[T] = I_PLACE
            fi
        fi
    :: pc[T] == I_NEWEST ->
        newest[lst[T]] = nd[T];
        lnk[T] = 0; lst[T] = 0; nd[T] = 0;
        sub_return()
    /* pthread_registry_unlock */
    :: pc[T] == U_CLEAR ->
        assert(owner == tid[me] && holding[me]);
        owner = 0;
        holding[me] = 0;
        holders--;
        pc[T] = U_READ
#ifdef OLD_RESET
    :: pc[T] == U_READ ->
        if
        :: waiters != 0 -> pc[T] = U_BUMP
        :: else -> sub_return()
        fi
#else
    :: pc[T] == U_READ ->
        if
        :: contended -> pc[T] = U_XCHG
        :: else -> sub_return()
        fi
    :: pc[T] == U_XCHG ->
        if
        :: contended -> contended = 0; pc[T] = U_BUMP
        :: else -> sub_return()
        fi
#endif
    :: pc[T] == U_BUMP -> wake_sequence++; pc[T] = U_WAKE
    :: pc[T] == U_WAKE -> wake_one(); sub_return()
    /* fork, called by a signal handler or a first thread:
     * pthread_duplicate_marked, then pthread_end_duplication */
    :: pc[T] == F_DUP -> lk[T] = threaded; pc[T] = F_BEGIN    /* __pthread_threaded() */
    :: pc[T] == F_BEGIN ->
        begin_dup(lk[T]);
#ifdef HOLD_ACROSS
        if
        :: lk[T] -> pc[T] = F_HOLD
        :: else -> pc[T] = F_CLONE
        fi
#else
        pc[T] = F_CLONE
#endif
    :: pc[T] == F_HOLD -> held[me] = 1; pc[T] = F_CLONE
    :: pc[T] == F_CLONE ->
        if
        :: CAN_FORK ->
            forks++;
            if
            :: pc[T] = F_PREL
            :: new_process(); pc[T] = F_CHILD
            fi
        :: else -> pc[T] = F_PREL       /* no process made */
        fi
    :: pc[T] == F_PREL -> end_dup(); held[me] = 0; pop()
    :: pc[T] == F_CHILD ->
#ifdef OLD_RESET
        sf[T] = PID(tproc[me]);
        pc[T] = O_OWNER
#elif defined(RECOVER_ALWAYS)
        sf[T] = PID(tproc[me]);
        pc[T] = R_OWNER
#else
        end_test()
#endif
    :: pc[T] == F_CREL -> held[me] = 0; start_g(); pop()
    /* the C library's duplication around the triple: takeover_prepare
     * begins the duplication after its walk (and holds signals, HOLD_ACROSS);
     * takeover_parent lets them through and ends it before its walk; in the
     * new process takeover_child calls __pthread_fork_recover first */
    :: pc[T] == C_DUP -> lk[T] = threaded; pc[T] = C_BEGIN    /* __pthread_threaded() */
    :: pc[T] == C_BEGIN ->
        begin_dup(lk[T]);
#if defined(HOLD_ACROSS) && !defined(CLIB_UNHELD)
        pc[T] = C_HOLD
#else
        pc[T] = C_CLONE
#endif
    :: pc[T] == C_HOLD -> held[me] = 1; pc[T] = C_CLONE
    :: pc[T] == C_CLONE ->
        if
        :: CAN_FORK ->
            forks++;
            if
            :: pc[T] = C_PEND
            :: new_process();
#ifdef CLIB_UNHELD
                noreg[me] = 1;
#endif
                pc[T] = C_CHILD
            fi
        :: else -> pc[T] = C_PEND
        fi
#if defined(HOLD_ACROSS) && !defined(CLIB_UNHELD)
    :: pc[T] == C_PEND -> held[me] = 0; pc[T] = C_PDEC
    :: pc[T] == C_PDEC -> end_dup(); pop()
#else
    :: pc[T] == C_PEND -> end_dup(); pop()
#endif
    :: pc[T] == C_CHILD ->
#ifdef CLIB_UNHELD
        sf[T] = PID(tproc[me]);
        pc[T] = R_OWNER
#else
        end_test()
#endif
    :: pc[T] == C_CDONE -> noreg[me] = 0; held[me] = 0; start_g(); pop()
    /* pthread_recover_once, after the recovery: recovered_in = self */
    :: pc[T] == R_DONE -> recp[me] = sf[T]; once_returns()
    /* STW: the allocator */
    :: pc[T] == M_TAKE -> arena = tid[me]; pc[T] = M_FREE
    :: pc[T] == M_FREE -> arena = 0; pop()
    /* pthread_recover_registry */
    :: pc[T] == R_OWNER ->
        hold[T] = owner;
        if
        :: hold[T] == tid[me] -> recovery_returns()
        :: hold[T] == 0 -> pc[T] = R_WAIT
        :: else -> pc[T] = R_TAKE
        fi
    :: pc[T] == R_WAIT ->
        if
        :: waiters == 0 -> recovery_returns()
        :: else -> pc[T] = R_TAKE
        fi
    :: pc[T] == R_TAKE ->
        if
        :: owner == hold[T] -> owner = tid[me]; acquired(); pc[T] = R_P
        :: else -> recovery_returns()   /* a handler's fork did it all, here */
        fi
    :: pc[T] == R_P ->
#if LISTS
        pp[T] = pending;
        if
        :: pp[T] == NIL -> pc[T] = R_CLEAR
        :: else -> call_finish(PAR, NODE(pp[T], PAR), R_F2)
        fi
#else
        pc[T] = R_CLEAR
#endif
    :: pc[T] == R_CLEAR ->
        pending = NIL;
#ifdef OLD_RESET
        pc[T] = O_FREE
#elif defined(RESET_COUNT)
        pc[T] = R_UNCOUNT
#else
        pc[T] = R_MARK
#endif
    :: pc[T] == R_UNCOUNT -> waiters = 0; pc[T] = R_MARK
    :: pc[T] == R_MARK ->
        if
        :: waiters != 0 -> contended = 1
        :: else -> skip
        fi;
        call_unlock(R_END)
    /* the old __pthread_fork_child (a761d45), which took no lock */
    :: pc[T] == O_OWNER ->
        hold[T] = owner;
        if
        :: hold[T] != 0 && hold[T] != tid[me] -> pc[T] = R_P
        :: else -> pc[T] = O_WAIT
        fi
    :: pc[T] == O_FREE -> owner = 0; pc[T] = O_WAIT
    :: pc[T] == O_WAIT ->
        if
        :: waiters != 0 -> waiters = 0; wake_sequence++
        :: else -> skip
        fi;
        recovered()
    fi
}

/* A signal, whose handler registers or forks. It takes a sleeper out of the
 * futex queue, and the wait is restarted or fails with EINTR once the
 * handler returns. With HOLD_ACROSS, fork in a process that has had another
 * thread holds signals back from before its duplication until the new
 * process has recovered, and the triple holds them back over the C
 * library's duplication in every process; otherwise only
 * pthread_recover_once holds them, over its test and its recovery. STW: the
 * collector's stop signal, which any thread answers at any depth unless it
 * holds signals back, and whose handler waits until the collector resumes
 * every thread. */
proctype th(byte me) {
    do
    :: d[me] == 0 -> break
    :: tproc[me] != proc -> break   /* the search follows another process */
#ifdef STW
    :: atomic {
        tproc[me] == proc && dying == 0 && d[me] > 0 && pend[me] && !held[me] && !stopped[me] ->
        printf("@ P%d T%d stops for the collector\n", proc, tid[me]);
        pend[me] = 0;
        stopped[me] = 1;
        unanswered--;
        if
        :: pc[T] == L_ASLEEP && queued[me] -> queued[me] = 0; pc[T] = L_RESTART
        :: else -> skip
        fi
       }
#endif
    :: atomic {
        tproc[me] == proc && dying == 0 && d[me] > 0 && d[me] < MAXD && sig[me] > 0 &&
        !held[me] && !stopped[me] && (CAN_REG || CAN_FORK) ->
        sig[me]--;
        if
        :: pc[T] == L_ASLEEP && queued[me] -> queued[me] = 0; pc[T] = L_RESTART
        :: else -> skip
        fi;
        if
        :: CAN_REG ->
            printf("@ P%d T%d signal: the handler registers\n", proc, tid[me]);
            push(K_REG, A_ENTER);
            fr[T] = nreg;
            nreg++
        :: CAN_FORK ->
            printf("@ P%d T%d signal: the handler forks\n", proc, tid[me]);
            push(K_FORK, F_DUP)
        fi
       }
    :: atomic {
        tproc[me] == proc && dying == 0 && d[me] > 0 && !stopped[me] && READY ->
        step()
       }
    od;
    atomic {
        if
        :: tproc[me] == proc ->
            alive--;
            if
            :: alive == 0 -> check_process()
            :: else -> skip
            fi
        :: else -> dying--
        fi;
        if
        :: pend[me] -> unanswered--
        :: else -> skip
        fi;
        for (i : 0 .. MAXD - 1) {
            clear_frame(me * MAXD + i)
        }
        d[me] = 0; tid[me] = 0; tproc[me] = 0; sig[me] = 0; held[me] = 0; noreg[me] = 0;
        holding[me] = 0; queued[me] = 0; dep[me] = 0; nst[me] = 0; recp[me] = 0; from[me] = 0;
        pend[me] = 0;
        stopped[me] = 0
    }
}

#ifdef STW
/* A collector in the first process that stops every other thread by a
 * signal, waits until each has answered from its handler, and resumes them
 * all. In a new process it is gone, as every thread but the forking one. */
proctype gc() {
    do
    :: proc != 0 -> break
    :: atomic {
        proc == 0 && gcphase == 0 ->
        printf("@ P0 the collector stops every thread\n");
        for (i : 0 .. NSLOT - 1) {
            if
            :: tproc[i] == 0 && d[i] > 0 -> pend[i] = 1; unanswered++
            :: else -> skip
            fi
        }
        gcphase = 1
       }
    :: atomic {
        proc == 0 && gcphase == 1 && unanswered == 0 ->
        printf("@ P0 the collector resumes every thread\n");
        for (i : 0 .. NSLOT - 1) {
            stopped[i] = 0
        }
        gcphase = 2;
        break
       }
    od
}
#endif

init {
    atomic {
        for (i : 0 .. NREG - 1) {
            outer[i] = NIL
        }
        for (i : 0 .. 2) {
            head[i] = NIL;
            newest[i] = NIL
        }
        for (i : 0 .. NNODE - 1) {
            next[i] = NIL
        }
        for (i : 0 .. NT - 1) {
            tid[i] = i + 1;
            sig[i] = FSIGS;
            d[i] = 1;
            if
#ifdef CLIB
            :: i == NT - 1 -> fk[i * MAXD] = K_CLIB; pc[i * MAXD] = C_DUP
#elif defined(FORKER)
            :: i == NT - 1 -> fk[i * MAXD] = K_FORK; pc[i * MAXD] = F_DUP
#endif
            :: else ->
                fk[i * MAXD] = K_REG;
                pc[i * MAXD] = A_ENTER;
                fr[i * MAXD] = nreg;
                nreg++
            fi
        }
#ifdef STW
        tid[NT] = NT + MAXFORK + 2;
        d[NT] = 1;
        fk[NT * MAXD] = K_ALLOC;
        pc[NT * MAXD] = M_TAKE;
#endif
        for (i : 0 .. NT + NALLOC - 1) {
            run th(i)
        }
#ifdef STW
        run gc();
#endif
    }
}
