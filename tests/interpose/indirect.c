/* SPDX-License-Identifier: MIT */
/* A program that links only a library that links this library: the C library
 * comes before ours in its lookup order. Prints which library the middle
 * library's pthread_atfork and fork belong to. */
#include <stdio.h>

#include <unistd.h>

#include "report.h"

void middle_where(int (**atfork)(void (*)(void), void (*)(void), void (*)(void)),
                  pid_t (**duplicate)(void));

typedef int (*atfork_fn)(void (*)(void), void (*)(void), void (*)(void));
typedef pid_t (*fork_fn)(void);

int main(void) {
    atfork_fn atfork = NULL;
    fork_fn duplicate = NULL;
    middle_where(&atfork, &duplicate);
    printf("middle binds: %s %s\n", owner_of(&atfork), owner_of(&duplicate));
    return 0;
}
