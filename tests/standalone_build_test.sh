#!/bin/bash
# The README's build step on a machine with only a compiler and CMake: the
# source tree configured in scratch build directories with the test
# libraries hidden, and with the tests switched off, builds kuv.cgi and
# kuv-check, both static; configure says once what it leaves out, and with
# KUV_REQUIRE_TESTS a missing test library stops it instead.
#
#   bash tests/standalone_build_test.sh CMAKE SOURCE-DIR
set -uo pipefail
cmake=$1
source=$(realpath "$2")
scratch=$(mktemp -d /tmp/kuv-standalone-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GIF=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# NAME | configure options | how many "Leaving out" lines configure prints
cases=(
  "hidden|${hidden[*]}|1"
  "no-tests|-DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON|0"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name options notes <<<"$case"
  dir=$scratch/$name
  # shellcheck disable=SC2086 # the options are words
  "$cmake" -S "$source" -B "$dir" $options >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "$name: configure failed"; }
  count=$(grep -c "Leaving out" "$dir.log")
  [ "$count" -eq "$notes" ] || { cat "$dir.log" >&2; fail "$name: $count notes of left-out tests, not $notes"; }
  if [ "$notes" -gt 0 ]; then
    for library in GoogleTest giflib zlib; do
      grep "Leaving out" "$dir.log" | grep -q "$library" || fail "$name: the note does not name $library"
    done
  fi
  grep -q "Could NOT find" "$dir.log" && fail "$name: configure complains: $(grep "Could NOT find" "$dir.log")"
  "$cmake" --build "$dir" -j 4 >"$dir.build.log" 2>&1 ||
    { tail -n 40 "$dir.build.log" >&2; fail "$name: the build failed"; }
  for program in kuv.cgi kuv-check; do
    [ -x "$dir/$program" ] || fail "$name: no $program"
    readelf -l "$dir/$program" | grep -q INTERP && fail "$name: $program is not static"
  done
  [ -e "$dir/kuv_tests" ] && fail "$name: the tests were built"
  # The program answers the help listing with a picture.
  answer=$(cd "$dir" && ./kuv.cgi Help | head -c 23)
  [ "$answer" = "Content-type: image/gif" ] || fail "$name: kuv.cgi Help answered: $answer"
done

# tests/run_all.sh's setting: a missing test library is an error.
dir=$scratch/required
"$cmake" -S "$source" -B "$dir" -DKUV_REQUIRE_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GIF=ON \
  >"$dir.log" 2>&1 && fail "required: configure passed without giflib"
grep -q "giflib" "$dir.log" || { cat "$dir.log" >&2; fail "required: the error does not name giflib"; }
echo "ok"
