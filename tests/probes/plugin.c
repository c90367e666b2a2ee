/* SPDX-License-Identifier: MIT */
/* A plugin that registers from its destructor, while dlclose unloads it: its
 * code cannot be kept, so its handlers are forgotten (the forget probe). */
#include <pthread.h>

static void prepare(void) {}
static void parent(void) {}
static void child(void) {}

void (*const plugin_handlers[3])(void) = {prepare, parent, child};

__attribute__((destructor)) static void register_on_the_way_out(void) {
    pthread_atfork(prepare, parent, child);
}
