/* SPDX-License-Identifier: MIT */
/* A host that loads a plugin, unloads it, then forks. Built plainly and linked
 * with this library. Prints whether the plugin recorded, which library the
 * plugin's pthread_atfork and fork belong to, and what ran in the fork.
 * Usage: host PLUGIN */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "report.h"

HANDLER(Phost)
HANDLER(Ahost)
HANDLER(Chost)

typedef int (*atfork_fn)(void (*)(void), void (*)(void), void (*)(void));
typedef pid_t (*fork_fn)(void);

int main(int argc, char **argv) {
    if (argc < 2 || pthread_atfork(Phost, Ahost, Chost) != 0) {
        return 2;
    }
    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "host: %s\n", dlerror());
        return 2;
    }
    int (*recorded)(void) = NULL;
    void (*where)(atfork_fn *, fork_fn *) = NULL;
    /* POSIX's way of taking functions from dlsym. */
    *(void **)&recorded = dlsym(plugin, "plugin_recorded");
    *(void **)&where = dlsym(plugin, "plugin_where");
    if (recorded == NULL || where == NULL) {
        return 2;
    }
    atfork_fn atfork = NULL;
    fork_fn duplicate = NULL;
    where(&atfork, &duplicate);
    printf("recorded: %d\n", recorded());
    printf("plugin binds: %s %s\n", owner_of(&atfork), owner_of(&duplicate));
    if (dlclose(plugin) != 0) {
        return 2;
    }
    return fork_and_report() == 0 ? 0 : 1;
}
