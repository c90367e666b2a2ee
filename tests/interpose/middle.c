/* SPDX-License-Identifier: MIT */
/* A library linked with this library, used by a program that is not. */
#include <pthread.h>
#include <unistd.h>

void middle_where(int (**atfork)(void (*)(void), void (*)(void), void (*)(void)),
                  pid_t (**duplicate)(void)) {
    *atfork = pthread_atfork;
    *duplicate = fork;
}
