#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The static archive against a musl it was not built with: Debian's other
# release's musl-dev, unpacked into the build tree (scripts/other-musl.sh).
# The archive carries the fork of the musl it was built against, so a program
# linked with the other musl must either work (its new processes as well as
# with that musl alone) or be refused, at the link or at its start, with a
# message that names both versions; never start silently with the wrong
# fork. The workload (keys.c) hangs new processes whose fork leaves musl's
# key lock held, which musl 1.2.5's fork takes and 1.2.3's does not.
# Usage: other_musl.sh SOURCE_DIR WORK_DIR C_COMPILER MUSL_ROOT ARCHIVE
# (PTFORK_EMULATOR runs the target's programs, where that takes one.)
set -euo pipefail
source_dir=$1 work=$2 cc=$3 musl_root=$4 archive=$5
read -ra emulator <<<"${PTFORK_EMULATOR:-}"
triplet=$(basename "$musl_root")
case $triplet in
  x86_64-linux-musl) arch=amd64 ;;
  i386-linux-musl) arch=i386 ;;
  aarch64-linux-musl) arch=arm64 ;;
  arm-linux-musleabihf) arch=armhf ;;
  riscv64-linux-musl) arch=riscv64 ;;
  arm-linux-musleabi) arch=armel ;;
  powerpc64le-linux-musl) arch=ppc64el ;;
  s390x-linux-musl) arch=s390x ;;
  *) echo "FAIL: no Debian architecture for $triplet"; exit 1 ;;
esac
skip() {
  echo "SKIP: $*"
  exit 77
}

"$source_dir/scripts/other-musl.sh" "$arch" >"$work.fetch.log" 2>&1 ||
  skip "the other musl could not be unpacked: $(tail -1 "$work.fetch.log")"
other=$source_dir/build/other-musl/$arch
[ ! -f "$other/skip" ] || skip "$(cat "$other/skip")"
root=$other/root
other_lib=$root/usr/lib/$triplet
[ -f "$other_lib/libc.a" ] && [ -f "$other_lib/musl-gcc.specs" ] ||
  skip "Debian $(cat "$other/unpacked")'s musl-dev has no libc.a and specs for $triplet"

# version LIBC_A: the musl version that the archive names itself by.
version() {
  ar p "$1" version.lo | strings -a | grep -E -x '[0-9]+\.[0-9]+\.[0-9]+[^ ]*' | head -1
}
built=$(version "$musl_root/libc.a")
linked=$(version "$other_lib/libc.a")
[ -n "$built" ] && [ -n "$linked" ] || { echo "FAIL: no musl version in a libc.a"; exit 1; }
[ "$built" != "$linked" ] || skip "the other release's musl is $linked too, as the build's"

rm -rf "$work"
mkdir -p "$work"
# The driver's compiler, with the other musl's specs pointed at where it is
# unpacked.
real_cc=$(sed -n 's/.*REALGCC:-\([^}]*\)}.*/\1/p' "$(command -v "$cc")")
[ -n "$real_cc" ] || { echo "FAIL: $cc names no compiler that it wraps"; exit 1; }
sed -e "s|/usr/lib/$triplet|$other_lib|g" -e "s|/usr/include/$triplet|$root/usr/include/$triplet|g" \
  "$other_lib/musl-gcc.specs" >"$work/other.specs"
other_cc=("$real_cc" -specs "$work/other.specs")
keys=$source_dir/tests/c/keys.c
forks=200

# The build's own musl: the archive starts there, whatever its fork does with
# this workload (musl 1.2.3's own hangs too).
"$cc" -static -O2 -o "$work/matching" "$keys" "$archive"
"${emulator[@]}" "$work/matching" 0 >"$work/matching.out" 2>&1 ||
  { echo "FAIL: with musl $built, which it was built with, the archive did not start:"; cat "$work/matching.out"; exit 1; }

# The other musl with the archive: refused at the link, or at the start, or
# it works.
if ! "${other_cc[@]}" -static -O2 -o "$work/with" "$keys" "$archive" >"$work/link.out" 2>&1; then
  echo "ok: linked with musl $linked, the archive built with musl $built refused to link:"
  cat "$work/link.out"
  exit 0
fi
status=0
"${emulator[@]}" "$work/with" 0 >"$work/start.out" 2>"$work/start.err" || status=$?
if [ $status -ne 0 ]; then
  if ! grep -qx started "$work/start.out" && grep -qF "musl $built" "$work/start.err" &&
    grep -qF "musl $linked" "$work/start.err"; then
    echo "ok: linked with musl $linked, the program refused to start (exit $status):"
    cat "$work/start.err"
    exit 0
  fi
  echo "FAIL: linked with musl $linked, the archive built with musl $built failed (exit $status)" \
    "without naming both versions:"
  cat "$work/start.out" "$work/start.err"
  exit 1
fi

# It started, so it must work as that musl alone does.
"${other_cc[@]}" -static -O2 -o "$work/alone" "$keys" -lpthread
alone=0
"${emulator[@]}" "$work/alone" "$forks" >"$work/alone.out" 2>&1 || alone=$?
[ $alone -eq 0 ] || skip "the archive started with musl $linked, whose alone fails the workload too:" \
  "$(tail -1 "$work/alone.out")"
status=0
"${emulator[@]}" "$work/with" "$forks" >"$work/with.out" 2>&1 || status=$?
if [ $status -eq 0 ]; then
  echo "ok: linked with musl $linked, the archive built with musl $built works as musl alone"
  exit 0
fi
echo "FAIL: linked with musl $linked, the archive built with musl $built started silently and" \
  "failed the workload (exit $status), which musl $linked alone passes (0 of $forks new processes hung):"
cat "$work/with.out"
exit 1
