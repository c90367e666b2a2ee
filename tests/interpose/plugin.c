/* SPDX-License-Identifier: MIT */
/* A plugin that records one triple from its constructor, while dlopen is
 * loading it. Built twice: plainly (its pthread_atfork records through the C
 * library's entry) and linked with this library. plugin_where tells which
 * pthread_atfork and fork the plugin is bound to. */
#include <pthread.h>
#include <unistd.h>

#include "report.h"

HANDLER(Pplugin)
HANDLER(Aplugin)
HANDLER(Cplugin)

static int recorded;

__attribute__((constructor)) static void record(void) {
    recorded = pthread_atfork(Pplugin, Aplugin, Cplugin) == 0;
}

int plugin_recorded(void) {
    return recorded;
}

void plugin_where(int (**atfork)(void (*)(void), void (*)(void), void (*)(void)),
                  pid_t (**duplicate)(void)) {
    *atfork = pthread_atfork;
    *duplicate = fork;
}
