/* SPDX-License-Identifier: MIT */
/* A plugin cycle that reuses addresses. The first plugin records handlers
 * from its destructor while dlclose unloads it; the second, loaded next, is
 * mapped where the first one was, or given the first one's link map (the
 * dynamic loader's record of it), or both, and records handlers from its
 * constructor. Its dlclose must
 * leave it loaded, since handlers of its are recorded, and a fork after that
 * runs them. The host records handlers of its own first. Prints whether anything was reused,
 * whether the second plugin stayed, and, with "fork", what the fork ran. Usage: cycle DYING_PLUGIN
 * PLUGIN [fork] */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "report.h"

HANDLER(Phost)
HANDLER(Ahost)
HANDLER(Chost)

static struct link_map *map_of(void *handle) {
    struct link_map *map = NULL;
    return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map : NULL;
}

int main(int argc, char **argv) {
    alarm(50); /* a hang ends as a failure, not as CI's timeout */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s DYING_PLUGIN PLUGIN [fork]\n", argv[0]);
        return 2;
    }
    if (pthread_atfork(Phost, Ahost, Chost) != 0) {
        return 2;
    }
    void *dying = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (dying == NULL) {
        fprintf(stderr, "cycle: %s\n", dlerror());
        return 2;
    }
    struct link_map *dying_map = map_of(dying);
    ElfW(Addr) dying_base = dying_map ? dying_map->l_addr : 0;
    dlclose(dying);
    void *plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "cycle: %s\n", dlerror());
        return 2;
    }
    struct link_map *map = map_of(plugin);
    printf("reused: %s\n",
           map != NULL && (map == dying_map || map->l_addr == dying_base) ? "yes" : "no");
    dlclose(plugin);
    printf("kept after dlclose: %s\n", dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD) ? "yes" : "no");
    if (argc > 3 && strcmp(argv[3], "fork") == 0) {
        return fork_and_report() == 0 ? 0 : 1;
    }
    return 0;
}
