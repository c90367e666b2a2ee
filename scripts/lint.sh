#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks formatting and runs clang-tidy over the library, the ports and the
# tests. Needs a configured default preset (for compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '^(ptfork|platform/.*|tests/.*|bench/.*)\.cpp$')
# One file per clang-tidy, as many at a time as there are cores.
if ! out=$(printf '%s\0' "${units[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p build/default 2>&1); then
  echo "$out" >&2
  exit 1
fi
echo "lint: clean"
