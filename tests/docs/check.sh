#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages pass mandoc's lint, and every place that states the
# version agrees with project(VERSION): the manual pages, NEWS.md, the Debian
# changelog, and the pkg-config file and CMake package of this build.
# Usage: check.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for page in "$src"/man/*; do
  out=$(mandoc -Tlint -W style "$page" 2>&1) || fail "mandoc: $out"
  [ -z "$out" ] || fail "mandoc: $out"
  grep -q "^\.TH [A-Z_]* [0-9a-z]* [0-9-]* \"ptfork $version\"" "$page" ||
    fail "$(basename "$page") does not say ptfork $version"
done
grep -q "^## $version\$" "$src/NEWS.md" || fail "NEWS.md has no section for $version"
changelog=$(sed -n '1s/^ptfork (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog"
pc=$(sed -n 's/^Version: //p' "$build/ptfork.pc")
[ "$pc" = "$version" ] || fail "ptfork.pc says $pc"
grep -q "set(PACKAGE_VERSION \"$version\")" "$build/ptforkConfigVersion.cmake" ||
  fail "the CMake package does not say $version"
[ $failed -eq 0 ] || exit 1
echo "docs: manual pages lint-clean; version $version everywhere"
