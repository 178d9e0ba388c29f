#!/bin/bash
# Every file of the source tree that a text names is there: the README, the
# docs, the comments of the code and the build, and the font licences that
# the package's copyright file carries. A moved file otherwise leaves its
# old path behind in prose that nothing compiles. Two spellings are looked
# for: from the top of the tree (tools/charfont.txt, src/fonts/digits.h)
# and as the code includes a layer's header (index/lock.h, under src/).
#
#   bash tests/named_paths_test.sh SOURCE-DIR
set -euo pipefail
cd "$1"
# Not inside a longer path: build/src/libkuv_gif.a names no file of the tree.
alone='(?<![A-Za-z0-9_./$}-])'
top="$alone(src|tests|tools|cmake|check|fuzz|bench|docs)/[A-Za-z0-9_./-]+"
layer="$alone(gif|fonts|message|pattern|request|index|picture|driver)/[A-Za-z0-9_]+\\.(h|cpp|inc)\\b"
files=$(find README.md docs src check tests tools cmake fuzz bench CMakeLists.txt \
  -path fuzz/corpus -prune -o -path tests/golden -prune -o -type f \
  \( -name '*.md' -o -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' -o -name '*.sh' \
     -o -name '*.py' -o -name '*.txt' -o -name '*.cmake' -o -name '*.ld' -o -name '*.idx' \
     -o -name '*.in' -o -name '*.1' -o -name copyright.head \) -print)
failed=0
while IFS=: read -r file path; do
  path=${path%.} # the end of a sentence
  # A file's name, with its extension; a folder's stays out.
  [[ $path =~ \.[a-z0-9]+$ ]] || continue
  [ -e "$path" ] || { echo "FAIL: $file names $path, which is not there"; failed=1; }
done < <(grep -HoP "$top" $files || true)
while IFS=: read -r file path; do
  [ -e "src/$path" ] || { echo "FAIL: $file names $path, which is not in src/"; failed=1; }
done < <(grep -HoP "$layer" $files || true)
[ "$failed" = 0 ] && echo "every path named in $(wc -w <<<"$files") files is there"
exit "$failed"
