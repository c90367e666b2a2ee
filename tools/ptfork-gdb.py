# SPDX-License-Identifier: MIT
# gdb's `info atfork`: the fork handlers that ptfork holds for the inspected
# process (live, a core file, or a new process stuck in a handler), in the
# order each phase runs them, with each handler's symbol and object, and the
# ones that forks run now marked `running`.
#
# It reads no debug information: only the record that the library exports
# as ptfork_debug_registry (a static program has it in its symbol table),
# which gives the addresses of the words to read and the layout of what they
# point to. gdb loads this file by itself for libptfork.so.1 from
# PREFIX/share/gdb/auto-load; for a static program, or another prefix:
#   (gdb) source PREFIX/share/ptfork/ptfork-gdb.py
import re
import struct

import gdb

RECORD = "ptfork_debug_registry"
VERSION = 1
# The fixed-size words at the start of the record, in order.
HEADER = ["magic", "version", "pointer_size", "addresses_at", "node_handler", "node_next",
          "block_prepare", "block_parent", "block_child", "pending_block", "pending_prepare",
          "pending_parent", "pending_child", "pending_outer"]
ADDRESSES = ["prepare_head", "parent_head", "child_head", "running", "pending", "lock_owner",
             "forgotten"]
PHASES = [("prepare", "newest registration first"), ("parent", "oldest registration first"),
          ("child", "oldest registration first")]
# A corrupt list (a core file of a process that overwrote memory) ends here.
LONGEST = 1 << 20


class Registry:
    """The record, read from the inferior: its fields, and words by address."""

    def __init__(self):
        self.inferior = gdb.selected_inferior()
        try:
            where = int(gdb.parse_and_eval("(unsigned long) &" + RECORD))
        except gdb.error:
            raise gdb.GdbError(
                "no %s here: no libptfork in this process, or a static program "
                "stripped of its symbol table" % RECORD)
        self.address = where
        magic = bytes(self.inferior.read_memory(where, 4))
        if magic == b"ptfk":
            self.order = "<"
        elif magic == b"kftp":
            self.order = ">"
        else:
            raise gdb.GdbError("%s at 0x%x is not ptfork's record" % (RECORD, where))
        words = struct.unpack(self.order + "%dI" % len(HEADER),
                              bytes(self.inferior.read_memory(where, 4 * len(HEADER))))
        self.field = dict(zip(HEADER, words))
        if self.field["version"] != VERSION:
            raise gdb.GdbError("ptfork's record is version %d; this command reads version %d: "
                               "use the ptfork-gdb.py installed with the library"
                               % (self.field["version"], VERSION))
        self.pointer = gdb.lookup_type("void").pointer().sizeof
        if self.field["pointer_size"] != self.pointer:
            raise gdb.GdbError("the record's addresses are %d bytes, the target's %d"
                               % (self.field["pointer_size"], self.pointer))
        base = where + self.field["addresses_at"]
        for i, name in enumerate(ADDRESSES):
            self.field[name] = self.word(base + i * self.pointer)

    def word(self, address):
        code = "I" if self.pointer == 4 else "Q"
        return struct.unpack(self.order + code,
                             bytes(self.inferior.read_memory(address, self.pointer)))[0]

    def nodes(self, head):
        """The nodes of a list, from the word that holds its head."""
        seen = []
        node = self.word(head)
        while node != 0 and len(seen) < LONGEST:
            seen.append(node)
            node = self.word(node + self.field["node_next"])
        return seen

    def pending(self):
        """The registrations the lock's holder is making, innermost first."""
        records = []
        if self.word(self.field["lock_owner"]) == 0:
            return records
        record = self.word(self.field["pending"])
        while record != 0 and len(records) < 64:
            get = lambda name: self.word(record + self.field["pending_" + name])  # noqa: E731
            records.append({"block": get("block"), "prepare": get("prepare"),
                            "parent": get("parent"), "child": get("child")})
            record = get("outer")
        return records


def code(address):
    """Where a handler's code is: on 32-bit Arm a function's address has its
    low bit set for Thumb code, which is not part of where it starts."""
    if gdb.selected_inferior().architecture().name().startswith("arm"):
        return address & ~1
    return address


def symbol(address):
    text = gdb.execute("info symbol 0x%x" % code(address), to_string=True).strip()
    if text.startswith("No symbol"):
        return "??"
    return text.split(" in section ")[0].replace(" + ", "+")


def function_start(pc):
    """Where the function that holds pc starts, by its symbol, or None."""
    text = gdb.execute("info symbol 0x%x" % pc, to_string=True).strip()
    if text.startswith("No symbol"):
        return None
    name = text.split(" in section ")[0]
    offset = name.rsplit(" + ", 1)[1] if " + " in name else "0"
    return pc - int(offset) if offset.isdigit() else None


# How deep into each thread's stack to look for a handler.
DEEPEST = 256


def caller_pc(frame):
    """Where frame returns to. The caller's own frame may not unwind (the
    library has no unwinding information, and not every architecture's
    analysis of its code finds the frame), but the return address comes
    from the callee's, which gdb gives as the saved pc."""
    try:
        caller = frame.older()
        return None if caller is None else caller.pc()
    except gdb.error:
        pass
    frame.select()
    found = re.search(r"saved \w+ = (0x[0-9a-f]+)", gdb.execute("info frame", to_string=True))
    return int(found.group(1), 16) if found else None


def threads_in_handlers(registry, handlers):
    """For each handler, the threads (by LWP) with a frame of it that
    ptfork called: one whose caller is in the object that holds the record
    (the shared library, or a static program)."""
    home = gdb.solib_name(registry.address)
    found = {}
    selected = gdb.selected_thread()
    try:
        frame_selected = gdb.selected_frame() if selected is not None else None
    except gdb.error:
        frame_selected = None
    try:
        for thread in registry.inferior.threads():
            thread.switch()
            try:
                frame = gdb.newest_frame()
                for depth in range(DEEPEST):
                    start = function_start(frame.pc() - (1 if depth else 0))
                    if start in handlers:
                        pc = caller_pc(frame)
                        if pc is not None and gdb.solib_name(pc - 1) == home:
                            found.setdefault(start, []).append(thread.ptid[1] or thread.ptid[0])
                            break
                    frame = frame.older()
                    if frame is None:
                        break
            except gdb.error:
                # A stack that cannot be unwound further: what was found stands.
                pass
    finally:
        if selected is not None and selected.is_valid():
            selected.switch()
            if frame_selected is not None and frame_selected.is_valid():
                frame_selected.select()
    return found


def object_of(address):
    name = gdb.solib_name(code(address))
    if name is None:
        name = gdb.current_progspace().filename or "??"
    return name


def rows(registry, phase, threads):
    """The phase's handlers in the order its walk runs them, with states."""
    field = registry.field
    running = registry.word(field["running"])
    pending = registry.pending()
    pending_nodes = {}
    for record in pending:
        for name, _ in PHASES:
            pending_nodes[record["block"] + field["block_" + name]] = record[name]
    linked = registry.nodes(field[phase + "_head"])
    entries = []
    for node in linked:
        handler = registry.word(node + field["node_handler"])
        states = []
        if handler == field["forgotten"]:
            states.append("forgotten")
        if node in pending_nodes:
            states.append("pending")
        inside = threads.get(code(handler), []) if handler != field["forgotten"] else []
        if inside:
            states.append("running in " + ", ".join("LWP %d" % lwp for lwp in sorted(inside)))
        elif node == running:
            states.append("running")
        entries.append((node, handler, states))
    # Handlers of a registration in progress that are not linked yet: the
    # holder, or the new process's recovery, puts the prepare handlers in
    # front (the outermost registration ends up first) and the others at the
    # end (the innermost first).
    unlinked = [(node, handler, ["pending"]) for node, handler in
                ((r["block"] + field["block_" + phase], r[phase]) for r in pending)
                if handler != 0 and node not in linked]
    if phase == "prepare":
        entries = list(reversed(unlinked)) + entries
    else:
        entries += unlinked
    return entries


class InfoAtfork(gdb.Command):
    """The fork handlers that ptfork holds for this process, in the order each
phase runs them: prepare newest registration first, parent and child oldest
first. Each with its address, symbol and object, and its state: `forgotten`
(its object went away; it does nothing now), `pending` (a registration in
progress: the thread making it, or a new process's recovery, finishes it),
`running` (a fork of this process is in that handler now), with the
threads whose stacks hold it. A handler that ptfork's record names as the
one entered last is `running` even where no stack shows it (a thread that
cannot be unwound)."""

    def __init__(self):
        super().__init__("info atfork", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        if argument.strip():
            raise gdb.GdbError("info atfork takes no argument")
        if gdb.selected_inferior().pid == 0 and not gdb.selected_inferior().threads():
            raise gdb.GdbError("no process and no core file")
        registry = Registry()
        handlers = set()
        for phase, _ in PHASES:
            for node in registry.nodes(registry.field[phase + "_head"]):
                handlers.add(code(registry.word(node + registry.field["node_handler"])))
        threads = threads_in_handlers(registry, handlers)
        owner = registry.word(registry.field["lock_owner"])
        lines = ["registry lock: " + ("held by thread 0x%x" % owner if owner else "free")]
        width = 2 + 2 * registry.pointer
        for phase, order in PHASES:
            entries = rows(registry, phase, threads)
            lines.append("%s handlers (%d, %s):" % (phase, len(entries), order))
            for number, (_, handler, states) in enumerate(entries, 1):
                if handler == registry.field["forgotten"]:
                    name, where = "(forgotten)", "-"
                else:
                    name, where = symbol(handler), object_of(handler)
                line = "  %2d  0x%0*x  %-24s %s" % (number, width - 2, handler, name, where)
                if states:
                    line += "  [" + ", ".join(states) + "]"
                lines.append(line)
        gdb.write("\n".join(lines) + "\n")


InfoAtfork()
