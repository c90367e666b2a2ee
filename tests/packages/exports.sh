#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whether the shared library exports exactly the names and versions that the
# symbols file lists for the Debian architecture: the packages test runs it on
# what the packages ship, and ctest on the library as built, with whatever
# flags it was built with.
# Usage: tests/packages/exports.sh LIBRARY ARCH SYMBOLS_FILE
set -euo pipefail
lib=$1 arch=$2 symbols=$3
exported=$(nm -D --defined-only --with-symbol-versions "$lib" |
  awk '{ name = $3; if ($2 == "A") name = name "@" name; sub("@@", "@", name); print name }' |
  LC_ALL=C sort)
listed=$(sed -n '/^ /p' "$symbols" |
  awk -v arch="$arch" '{ s = $1
    if (match(s, /^\(arch=[^)]*\)/)) {
      n = split(substr(s, 7, RLENGTH - 7), listed, ",")
      mine = 0
      for (i = 1; i <= n; i++) if (listed[i] == arch) mine = 1
      if (!mine) next
      s = substr(s, RLENGTH + 1)
    }
    print s }' | LC_ALL=C sort)
[ -n "$exported" ] || { echo "FAIL: $lib exports nothing" >&2; exit 1; }
if [ "$exported" != "$listed" ]; then
  echo "FAIL: $arch: symbols file and exports differ:" >&2
  diff <(echo "$listed") <(echo "$exported") >&2
  exit 1
fi
