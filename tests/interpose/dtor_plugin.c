/* SPDX-License-Identifier: MIT */
/* A plugin that records a triple of its own handlers from its destructor,
 * while dlclose is unloading it, and prints what pthread_atfork returned. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static void prepare(void) {
    static const char line[] = "plugin prepare ran\n";
    (void)!write(1, line, sizeof line - 1);
}
static void parent(void) {
    static const char line[] = "plugin parent ran\n";
    (void)!write(1, line, sizeof line - 1);
}
static void child(void) {
    static const char line[] = "plugin child ran\n";
    (void)!write(1, line, sizeof line - 1);
}

int plugin_destructor_result = -1;

__attribute__((destructor)) static void record_on_the_way_out(void) {
    plugin_destructor_result = pthread_atfork(prepare, parent, child);
    printf("registration from the destructor: %d\n", plugin_destructor_result);
    fflush(stdout);
}
