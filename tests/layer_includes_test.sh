#!/bin/bash
# Every layer of src/ compiles with only its own folder and the folders of
# the layers below it in reach: the layers it links, and theirs. Each source
# and each header (as a translation unit of its own) is compiled with an
# include path that holds just those folders, so an #include of a higher or
# a sideways layer fails here, also one that only calls an inline function
# or reaches a higher header through a lower one, which no link would see.
#
#   bash tests/layer_includes_test.sh SRC-DIR COMPILER [FLAG]... -- LAYER=LINK,LINK...
#
# The layers and their direct links come from src/CMakeLists.txt, lowest
# first: gif= fonts=gif message=fonts ...
set -euo pipefail
src=$1 compiler=$2
shift 2
flags=()
while [ "$1" != -- ]; do flags+=("$1"); shift; done
shift
declare -A links
layers=()
for entry in "$@"; do
  layers+=("${entry%%=*}")
  links[${entry%%=*}]=${entry#*=}
done
work=$(mktemp -d /tmp/kuv-layer-includes.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

for folder in "$src"/*/; do
  folder=$(basename "$folder")
  [ -n "${links[$folder]+set}" ] || { echo "FAIL: src/$folder/ is no layer of src/CMakeLists.txt"; failed=1; }
done

# The layer and every layer it reaches through its links, one a line.
reach() {
  echo "$1"
  local below
  for below in ${links[$1]//,/ }; do reach "$below"; done
}

for layer in "${layers[@]}"; do
  # Real folders holding links to the files, not links to the folders: a
  # "../index/x.h" from a file here then stays inside this view.
  view=$work/$layer
  mkdir -p "$view/units"
  for folder in $(reach "$layer" | sort -u); do
    mkdir -p "$view/src/$folder"
    ln -s "$src/$folder"/* "$view/src/$folder/"
  done
  reachable=$(reach "$layer" | sort -u | tr '\n' ' ')
  for file in "$src/$layer"/*.cpp "$src/$layer"/*.h; do
    [ -e "$file" ] || continue
    name=$(basename "$file")
    unit=$view/src/$layer/$name
    if [[ $name == *.h ]]; then
      unit=$view/units/$name.cpp
      echo "#include \"$layer/$name\"" >"$unit"
    fi
    if ! output=$("$compiler" "${flags[@]}" -fsyntax-only -I "$view/src" "$unit" 2>&1); then
      echo "FAIL: $layer/$name does not compile with only these layers in reach: $reachable"
      echo "$output" | head -20
      failed=1
    fi
  done
done
[ "$failed" = 0 ] && echo "every layer compiles with only the layers below it: ${layers[*]}"
exit "$failed"
