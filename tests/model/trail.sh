#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Replays a counterexample of registry_lock.pml as one line per step.
# Usage: trail.sh MODEL TRAIL [spin -D options...]
set -euo pipefail
model=$1 trail=$2
shift 2
# The step names and their comments, from the model's own definitions.
names=$(sed -n '/^\/\* Steps\. \*\//,/^\/\* Where a/s|^#define \([A-Z_0-9]*\) \([0-9]*\) */\* *\(.*\) \*/|\2\t\1 (\3)|p' "$model")
spin -t -k "$trail" "$@" "$model" 2>&1 |
  awk -v names="$names" '
    BEGIN { n = split(names, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, "\t"); step[f[1]] = f[2] } }
    /^ *@ / { sub(/^ *@ /, "");
              if ($4 ~ /^[0-9]+$/ && ($4 in step)) { $4 = step[$4] }
              print; next }
    /assertion violated|invalid end state|spin: trail ends/ { print }'
