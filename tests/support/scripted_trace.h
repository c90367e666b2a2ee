// SPDX-License-Identifier: MIT
// For tests over the scripted platform: its calls go into the trace beside
// the handlers, so one record shows the whole order.
#ifndef PTFORK_TESTS_SCRIPTED_TRACE_H
#define PTFORK_TESTS_SCRIPTED_TRACE_H

#include "support/scripted.h"
#include "trace.h"

inline void trace_scripted_call(scripted_call call) {
    switch (call) {
        case scripted_fork:
            trace(ev_fork);
            break;
        case scripted_reset_main_thread:
            trace(ev_reset_thread);
            break;
        case scripted_reset_lock_files:
            trace(ev_reset_lock_files);
            break;
    }
}

inline void trace_scripted_platform() {
    scripted_set_observer(trace_scripted_call);
}

#endif
