#!/bin/bash
# Includes point one way: a folder reaches only itself and the folders below
# it (platform <- core <- net <- game <- bridge <- features <- app); the native
# libraries, which the program loads, reach platform/ alone.
set -u
root=$1
declare -A allowed=(
  [platform]="platform"
  [native]="native platform"
  [core]="core native platform"
  [net]="net core native platform"
  [game]="game net core native platform"
  [bridge]="bridge game net core native platform"
  [features]="features bridge game net core native platform"
)
bad=0
for dir in "${!allowed[@]}"; do
  grep -rnoE '^[[:space:]]*#[[:space:]]*include "[A-Za-z0-9_]+/' "$root/$dir" --include=*.cpp --include=*.h |
    awk -F: -v allowed=" ${allowed[$dir]} " -v root="$root/" '
      { t = $3; sub(/.*"/, "", t); sub(/\/$/, "", t)
        if (index(" platform native core net game bridge features app updater ", " " t " ") &&
            !index(allowed, " " t " ")) { f = $1; sub(root, "", f); print f ":" $2 " reaches up into " t "/"; bad = 1 } }
      END { exit bad }' || bad=1
done
exit $bad
