#!/bin/bash
# Dependencies point one way: a folder reaches only itself and the folders
# below it (platform <- core <- net <- game <- bridge <- features <- app); the
# native libraries, which the program loads, reach platform/ alone, and the
# updater reaches net/, core/ and platform/. Both the includes and the CMake
# link lines are held to it.
set -u
root=$1
layers=" platform native core net game bridge features app updater "
declare -A allowed=(
  [platform]="platform"
  [native]="native platform"
  [core]="core native platform"
  [net]="net core native platform"
  [game]="game net core native platform"
  [bridge]="bridge game net core native platform"
  [features]="features bridge game net core native platform"
  [updater]="updater net core native platform"
)

# Top folder of each library or program the build defines, by name.
declare -A home=()
while IFS=: read -r file name; do
  dir=${file#"$root/"}
  home[$name]=${dir%%/*}
done < <(grep -rhoE --include=CMakeLists.txt -H '^[[:space:]]*(kelm_add_library|add_library|add_executable)\([A-Za-z0-9_]+' \
           $(for l in $layers; do [ -d "$root/$l" ] && echo "$root/$l"; done) |
         sed -E 's/:[[:space:]]*[a-z_]+\(/:/')

bad=0
for dir in "${!allowed[@]}"; do
  grep -rnoE '^[[:space:]]*#[[:space:]]*include "[A-Za-z0-9_]+/' "$root/$dir" --include=*.cpp --include=*.h |
    awk -F: -v allowed=" ${allowed[$dir]} " -v layers="$layers" -v root="$root/" '
      { t = $3; sub(/.*"/, "", t); sub(/\/$/, "", t)
        if (index(layers, " " t " ") && !index(allowed, " " t " ")) {
          f = $1; sub(root, "", f); print f ":" $2 " reaches up into " t "/"; bad = 1 } }
      END { exit bad }' || bad=1

  # Every target named in a link call of this folder's CMake files.
  while IFS= read -r cmake; do
    rel=${cmake#"$root/"}
    for target in $(awk '
        /(target_link_libraries|kelm_add_library|add_dependencies)\(/ { on = 1 }
        on { print; if (index($0, ")")) on = 0 }' "$cmake" | grep -oE '\b[A-Za-z0-9_]+\b'); do
      t=${home[$target]:-}
      if [ -n "$t" ] && ! [[ " ${allowed[$dir]} " == *" $t "* ]]; then
        echo "$rel links $target of $t/"
        bad=1
      fi
    done
  done < <(find "$root/$dir" -name CMakeLists.txt)
done
[ ${#home[@]} -gt 5 ] || { echo "found no library definitions under $root"; bad=1; }
exit $bad
