/* SPDX-License-Identifier: MIT */
/* A plugin built plainly, as outsiders build them: it records one triple of
 * handlers that report through the host's callback. */
#include <pthread.h>
#include <stddef.h>

static void (*host_record)(const char *);

static void plugin_prepare(void) {
    host_record("Pplugin");
}

static void plugin_parent(void) {
    host_record("Aplugin");
}

static void plugin_child(void) {
    host_record("Cplugin");
}

void plugin_register(void (*record)(const char *));

void plugin_register(void (*record)(const char *)) {
    host_record = record;
    if (pthread_atfork(plugin_prepare, plugin_parent, plugin_child) != 0) {
        host_record = NULL;
    }
}
