#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A static program linked with the archive that never forks nor registers
# starts as the same program with the C library alone does: the same
# mappings, and no heap where that one has none. Forking once, the archive's
# program may differ, and the run says how.
# Usage: startup.sh ARCHIVE_PROGRAM ALONE_PROGRAM (PTFORK_EMULATOR: the
# emulator's command, if any)
set -euo pipefail
read -ra emulator <<<"${PTFORK_EMULATOR:-}"
ours=$("${emulator[@]}" "$1")
alone=$("${emulator[@]}" "$2")
echo "with the archive: $ours"
echo "the C library alone: $alone"
if [ "$ours" != "$alone" ]; then
  echo "FAIL: the archive changed a start-up that never forks"
  exit 1
fi
echo "after one fork, with the archive: $("${emulator[@]}" "$1" fork)"
echo "after one fork, the C library alone: $("${emulator[@]}" "$2" fork)"
