#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages pass mandoc's lint, and every place that states the
# version agrees with project(VERSION): the manual pages, NEWS.md, the Debian
# changelog, and the pkg-config file and CMake package of this build. The
# README, the manual pages and docs/ state the version and the platforms that
# the build has (facts.pl says what counts as a statement), the platforms
# read afresh from CMakePresets.json, and the benchmarks' defaults that
# bench/settings.txt gives, in the documents and the scripts alike.
# Usage: check.sh SOURCE_DIR BUILD_DIR VERSION CMAKE HOST_PROCESSOR
set -euo pipefail
src=$1 build=$2 version=$3 cmake=$4 host=$5
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for page in "$src"/man/*; do
  out=$(mandoc -Tlint -W style "$page" 2>&1) || fail "mandoc: $out"
  [ -z "$out" ] || fail "mandoc: $out"
  grep -q "^\.TH [A-Z_-]* [0-9a-z]* [0-9-]* \"ptfork $version\"" "$page" ||
    fail "$(basename "$page") does not say ptfork $version"
done
grep -q "^## $version\$" "$src/NEWS.md" || fail "NEWS.md has no section for $version"
changelog=$(sed -n '1s/^ptfork (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog"
pc=$(sed -n 's/^Version: //p' "$build/ptfork.pc")
[ "$pc" = "$version" ] || fail "ptfork.pc says $pc"
grep -q "set(PACKAGE_VERSION \"$version\")" "$build/ptforkConfigVersion.cmake" ||
  fail "the CMake package does not say $version"

presets=$(mktemp)
trap 'rm -f "$presets"' EXIT
out=$("$cmake" -DPRESETS="$src/CMakePresets.json" -DHOST="$host" -DOUT="$presets" \
  -P "$src/tests/docs/presets.cmake" 2>&1) || fail "CMakePresets.json: $out"
perl "$src/tests/docs/facts.pl" "$version" "$presets" "$src/bench/settings.txt" "$src/README.md" \
  "$src"/man/* "$src"/docs/*.md -- "$src"/scripts/*.sh "$src"/scripts/*.py || failed=1
[ $failed -eq 0 ] || exit 1
echo "docs: manual pages lint-clean; version $version, the presets' platforms and the benchmarks' defaults everywhere"
