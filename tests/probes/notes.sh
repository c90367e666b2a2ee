#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every probe that ptfork(7) documents is in each given ELF file's notes, as
# readelf -n reads them, and every ptfork probe there is documented.
# Usage: notes.sh READELF MANPAGE WITH_PROBES FILE...
# Exit 0: passed; 77: skipped (built without probes); 1: failed.
set -euo pipefail
readelf=$1 page=$2 with=$3
shift 3
if [ "$with" != ON ]; then
  echo "SKIP: built without probes (PTFORK_PROBES=OFF, or no <sys/sdt.h>: install systemtap-sdt-dev)"
  exit 77
fi
# LLVM's readelf lists the notes without decoding the probes': take the
# GNU one, which reads every architecture's.
if "$readelf" --version 2>/dev/null | grep -q LLVM; then
  readelf=readelf
fi
documented=$(sed -n '/^\.SH PROBES/,/^\.SH [^P]/s/^\.BI \([a-z_]*\)(.*/\1/p' "$page" | sort -u)
[ "$(wc -l <<<"$documented")" -ge 9 ] || { echo "FAIL: $page documents no probes"; exit 1; }
failed=0
for file in "$@"; do
  found=$("$readelf" -n "$file" | awk '/Provider:/ { p = $2 } /Name:/ && p == "ptfork" { print $2 }' |
    sort -u)
  missing=$(comm -23 <(echo "$documented") <(echo "$found"))
  extra=$(comm -13 <(echo "$documented") <(echo "$found"))
  if [ -n "$missing" ]; then
    echo "FAIL: $file lacks probes:" $missing
    failed=1
  fi
  if [ -n "$extra" ]; then
    echo "FAIL: $file has undocumented probes:" $extra
    failed=1
  fi
done
[ $failed -eq 0 ] || exit 1
echo "PASS:" $documented "in" "$@"
