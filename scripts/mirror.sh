# SPDX-License-Identifier: MIT
# Sourced by the scripts that fetch another Debian release: this machine's own
# Debian mirror, read off apt's sources, so that no script names a host.
# shellcheck shell=bash

# mirror: the first source, one-line or deb822, that serves a release's main
# suite (not -security, -updates or -backports).
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && $3 !~ /-/ { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { types = uris = suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs: */, "", uris) }
          if ($i ~ /^Suites:/) suites = $i
          if ($i ~ /^Enabled: *no/) enabled = 0
        }
        if (enabled && types ~ /[ :]deb( |$)/ && suites ~ /: *[a-z]+( |$)/) {
          split(uris, u, " "); print u[1]; exit } }' "$f"
  done
}
