/* SPDX-License-Identifier: MIT */
/* Shared by the programs and plugins here, all plain C built without this
 * library (except where a target links it on purpose). Handlers note their
 * names; fork_and_report forks once and prints what ran in each process:
 *   parent: P2 P1 A1 A2
 *   child: P2 P1 C1 C2
 * The record lives in a small shared library of its own, so that a plugin's
 * handlers note into the same record as its host's. */
#ifndef PTFORK_INTERPOSE_REPORT_H
#define PTFORK_INTERPOSE_REPORT_H

void note(const char *name);

/* Forks once; the new process sends its record through a pipe, and the parent
 * waits for it within a time limit, then prints both. 0 when all went well. */
int fork_and_report(void);

/* The base name of the file that holds the function whose pointer is at
 * `code` (passed by address: C has no conversion from function to object
 * pointers), as dladdr tells it; "?" when it cannot. */
const char *owner_of(const void *code);

#define HANDLER(name)        \
    static void name(void) { \
        note(#name);         \
    }

#endif
