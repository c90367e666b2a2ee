#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures the project for glibc versions it is told, around the shared
# library's minimum: below it configure refuses the shared library in one line
# that names the minimum and the way out, and the static archive alone builds;
# from it on, the shared library is there. Without a version told, the one
# found is the compiler's own.
# Usage: check.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER LIBRARY_ARCHITECTURE
set -euo pipefail
src=$1 work=$2 cc=$3 cxx=$4 arch=$5
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
rm -rf "$work"
mkdir -p "$work"
configure() {  # configure DIR ARGS...: prints CMake's output, fails as it fails
  local dir=$work/$1
  shift
  cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_LIBRARY_ARCHITECTURE="$arch" -DPTFORK_BUILD_TESTS=OFF -DPTFORK_BUILD_EXAMPLES=OFF \
    -DPTFORK_BUILD_BENCHMARKS=OFF "$@" 2>&1
}
minimum=$(sed -n 's/^set(PTFORK_GLIBC_MINIMUM \([0-9.]*\))$/\1/p' "$src/cmake/glibc-version.cmake")
[ -n "$minimum" ] || fail "no minimum in cmake/glibc-version.cmake"
below=${minimum%.*}.$((${minimum#*.} - 1))

# Below the minimum: refused, in one line.
for told in 2.31 "$below"; do
  if out=$(configure "refused-$told" -DPTFORK_GLIBC_VERSION_OVERRIDE="$told"); then
    fail "glibc $told: configure accepts the shared library"
  fi
  lines=$(grep -c "glibc $minimum" <<<"$out" || true)
  [ "$lines" = 1 ] || fail "glibc $told: $lines lines name glibc $minimum:"$'\n'"$out"
  grep "glibc $minimum" <<<"$out" | grep -q "not $told: -DPTFORK_SHARED=OFF builds the static archive" ||
    fail "glibc $told: the line does not name the version and the way out:"$'\n'"$out"
done

# Below the minimum, the static archive alone: configured, built, and it
# defines both entries.
told=2.31
if out=$(configure "static-$told" -DPTFORK_GLIBC_VERSION_OVERRIDE=$told -DPTFORK_SHARED=OFF); then
  if cmake --build "$work/static-$told" --target ptfork_static >"$work/static.log" 2>&1; then
    defined=$(nm --defined-only "$work/static-$told/libptfork.a" 2>/dev/null)
    for name in fork pthread_atfork; do
      grep -q " T $name\$" <<<"$defined" ||
        fail "glibc $told: the static archive does not define $name"
    done
  else
    fail "glibc $told: the static archive does not build: $(tail -20 "$work/static.log")"
  fi
  ! grep -q "ptfork_takeover\|libptfork.so" "$work/static-$told/Makefile" ||
    fail "glibc $told: the static-only build still makes the shared library"
else
  fail "glibc $told with PTFORK_SHARED=OFF: configure fails:"$'\n'"$out"
fi

# At the minimum and without a version told: the shared library is made.
found=$(printf '#include <features.h>\n__GLIBC__.__GLIBC_MINOR__\n' | "$cc" -E -P - | tr -d ' ' | tail -1)
for told in "$minimum" ""; do
  name=${told:-found}
  if out=$(configure "shared-$name" -DPTFORK_GLIBC_VERSION_OVERRIDE="$told"); then
    grep -q "^-- Building for glibc ${told:-$found}\$" <<<"$out" ||
      fail "glibc ${told:-as found, $found}: configure says another version:"$'\n'"$out"
    targets=$(cmake --build "$work/shared-$name" --target help)
    grep -qx '\.\.\. ptfork' <<<"$targets" ||
      fail "glibc ${told:-as found}: no shared library target"
  else
    fail "glibc ${told:-as found, $found}: configure refuses:"$'\n'"$out"
  fi
done
[ $failed -eq 0 ] || exit 1
echo "glibc: below $minimum the shared library is refused in one line and the archive builds"
