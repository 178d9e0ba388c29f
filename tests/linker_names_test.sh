#!/bin/bash
# The names that reach the linker as text: cmake/hit_sections.ld (the order
# of what a hit touches, by section and by object) and the fuzz build's
# --wrap list (fuzz/CMakeLists.txt). The linker drops a name it cannot match
# without a word, so after a rename the hit's code would quietly spread out
# again and a wrapper quietly stop wrapping. Every kuv name there must be
# defined by an object of the build, every object named by the script must
# be one of kuv.cgi's, and every other wrapped name the C library's.
#
#   bash tests/linker_names_test.sh SOURCE-DIR LIBC-ARCHIVE HIT-SCRIPT|- OBJECT-OR-LIBRARY...
#
# The script is checked only in a build like the one it is written from
# (HIT-SCRIPT, not -): at -O3 or with the sanitizers g++ inlines some other
# functions whole, so their names are missing there without a rename.
set -euo pipefail
source_dir=$1 libc=$2 script=$3
shift 3
fuzz=$source_dir/fuzz/CMakeLists.txt
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Every symbol the build's objects define, and the names of the objects.
defined=$(nm --defined-only "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)
objects=$(for file in "$@"; do [[ $file == *.a ]] || basename "$file"; done)
has() { grep -qxF -- "$2" <<<"$1"; }

# kuv's sections are named after their symbols (-ffunction-sections,
# -fdata-sections): .text._ZN3kuv7set_numEv holds _ZN3kuv7set_numEv.
if [ "$script" != - ]; then
  again="(tools/hit_sections.py writes the script again)"
  # Names in a pattern of our own objects ("*(.text._ZN3kuv...)"); a
  # section of a system library's member ("*libstdc++.a:eh_alloc.o(...)")
  # is that library's, which no rename of ours can change.
  names=$(grep -E '^ *\*\(' "$script" | grep -o '_Z[A-Za-z0-9_]*' | sort -u || true)
  for name in $names; do
    has "$defined" "$name" || fail "hit_sections.ld names $name, which no object of the build defines $again"
  done
  [ -n "$names" ] || fail "no kuv name in $script"
  # An object outside any archive: one of kuv.cgi's own, or the C runtime's
  # start files (crt1.o, crtbeginT.o).
  for object in $(grep -o '^ *\*[A-Za-z0-9_.+-]*\.cpp\.o(' "$script" | tr -d ' *(' | sort -u); do
    has "$objects" "$object" || fail "hit_sections.ld names the object $object, which kuv.cgi is not made of $again"
  done
  checked="$(wc -w <<<"$names") kuv names of hit_sections.ld and "
fi

wrapped=$(grep -o -- '--wrap=[A-Za-z0-9_]*' "$fuzz" | cut -d= -f2 | sort -u || true)
libc_defined=$(nm --defined-only "$libc" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)
for name in $wrapped; do
  if [[ $name == _Z* ]]; then
    has "$defined" "$name" || fail "fuzz/CMakeLists.txt wraps $name, which no object of the build defines"
  else
    has "$libc_defined" "$name" || fail "fuzz/CMakeLists.txt wraps $name, which the C library ($libc) does not define"
  fi
done
[ -n "$wrapped" ] || fail "no --wrap= in $fuzz"
[ "$failed" = 0 ] && echo "${checked:-}$(wc -w <<<"$wrapped") wrapped names of the fuzz build: each defined"
exit "$failed"
