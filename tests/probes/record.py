# SPDX-License-Identifier: MIT
# Loaded into gdb by gdb.sh: a breakpoint on every ptfork probe that never
# stops, but writes one line per hit to $PROBES_LOG: the process, the probe
# and its arguments, each as the name of the symbol it points into, if any,
# else as a number. For register, the caller is given as the object it is
# in. For recover, the second argument is given as the block
# of the caught registration: the first word of the record it points to.
import os

import gdb

NAMES = ["register", "fork_entry", "fork_return", "handler_entry", "handler_return",
         "lock_wait", "lock_acquired", "recover", "forget"]
log = open(os.environ["PROBES_LOG"], "a")


def symbol(value):
    if value <= 0:
        return "%d" % value
    text = gdb.execute("info symbol 0x%x" % value, to_string=True)
    if text.startswith("No symbol"):
        return "%d" % value
    return text.split(" in section")[0].split(" + ")[0].replace(" ", "")


class Probe(gdb.Breakpoint):
    def __init__(self, name):
        super().__init__("-probe-stap ptfork:" + name)
        self.probe = name

    def stop(self):
        count = int(gdb.parse_and_eval("$_probe_argc"))
        words = ["%d" % gdb.selected_inferior().pid, self.probe]
        for i in range(count):
            value = int(gdb.parse_and_eval("$_probe_arg%d" % i))
            words.append(symbol(value))
        if self.probe == "register":
            # The caller by the object it is in: on i386 the program's own
            # pthread_atfork (the C library's stub) calls, where elsewhere it
            # passes main's call on.
            caller = int(gdb.parse_and_eval("$_probe_arg3"))
            where = gdb.current_progspace().solib_name(caller) or gdb.current_progspace().filename
            words[-1] = "in:" + os.path.basename(where)
        if self.probe == "recover":
            pointer = gdb.lookup_type("void").pointer()
            record = gdb.Value(int(gdb.parse_and_eval("$_probe_arg1"))).cast(pointer.pointer())
            words[-1] = "block=%d" % int(record.dereference())
        log.write(" ".join(words) + "\n")
        log.flush()
        return False


gdb.execute("set breakpoint pending on")
for name in NAMES:
    Probe(name)
