#!/bin/bash
# Edge coverage of the modules, per target and source file, reached by the
# seeds and the corpus grown in build-fuzz (after fuzz/run.sh).
#   bash fuzz/coverage.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(query script pattern picture)
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  echo "== $target"
  build-fuzz/fuzz_$target -runs=0 -print_coverage=1 "build-fuzz/corpus/$target" \
    "fuzz/corpus/$target" 2>&1 |
    awk '/^(UN)?COVERED_FUNC:/ {
           split($5, e, "/"); file = $NF; sub(/:[0-9]+$/, "", file); sub(/.*\//, "", file)
           covered[file] += e[1]; total[file] += e[2] }
         END { for (f in total) if (covered[f] > 0) {
                 printf "  %-14s %5d / %5d edges\n", f, covered[f], total[f]
                 all_c += covered[f]; all_t += total[f] }
               printf "  %-14s %5d / %5d edges in the files it reaches\n", "all", all_c, all_t }' |
    sort
done
