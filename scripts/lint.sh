#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks formatting and runs clang-tidy over the library, the ports and the
# tests. Needs a configured default preset (for compile_commands.json).
# Each tool is pinned to one major version, the one Debian 12 has: another
# formats some lines otherwise and brings checks of its own, so where that
# version is absent (Debian 13 and later have no LLVM 14) the check is skipped
# and says so. PTFORK_LLVM_VERSION pins another.
set -euo pipefail
cd "$(dirname "$0")/.."
llvm=${PTFORK_LLVM_VERSION:-14}

# pinned TOOL: the tool of the pinned major version, if installed.
pinned() {
  local name
  for name in "$1-$llvm" "$1"; do
    if command -v "$name" >/dev/null &&
        "$name" --version | grep -Eq "version $llvm\.[0-9]"; then
      command -v "$name"
      return 0
    fi
  done
  return 1
}

mapfile -t sources < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c')
checked=0
if format=$(pinned clang-format); then
  "$format" --dry-run --Werror "${sources[@]}"
  checked=$((checked + 1))
else
  echo "lint: formatting not checked: clang-format $llvm is not installed" \
    "(found: $(clang-format --version 2>/dev/null | grep -o 'version [0-9]*' || echo none))"
fi
if tidy=$(pinned clang-tidy); then
  mapfile -t units < <(printf '%s\n' "${sources[@]}" |
    grep -E '^(ptfork|platform/.*|tests/.*|bench/.*)\.cpp$')
  # One file per clang-tidy, as many at a time as there are cores.
  if ! out=$(printf '%s\0' "${units[@]}" |
      xargs -0 -n 1 -P "$(nproc)" "$tidy" --quiet -p build/default 2>&1); then
    echo "$out" >&2
    exit 1
  fi
  checked=$((checked + 1))
else
  echo "lint: clang-tidy not run: clang-tidy $llvm is not installed" \
    "(found: $(clang-tidy --version 2>/dev/null | grep -o 'version [0-9]*' || echo none))"
fi
if [ $checked -eq 2 ]; then
  echo "lint: clean (clang-format and clang-tidy $llvm)"
else
  echo "lint: $checked of 2 checks run (LLVM $llvm); nothing found by those"
fi
