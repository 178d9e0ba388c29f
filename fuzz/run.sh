#!/bin/bash
# Long fuzzing runs on this machine: builds the libFuzzer targets (clang 14)
# and fuzzes each named target (all five by default) for SECONDS, all at
# once, with WORKERS processes per target, from the seeds and the corpus
# grown by earlier runs.
#   bash fuzz/run.sh SECONDS [WORKERS] [TARGET...]
# Grown corpus: build-fuzz/corpus/<target>; findings: build-fuzz/artifacts;
# logs: build-fuzz/logs. A finding to keep goes into fuzz/findings/<target>/,
# which every build then replays (fuzz_inputs_<target>).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [WORKERS] [TARGET...]}
workers=${2:-1}
shift $(($# >= 2 ? 2 : 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(query script pattern picture fastcgi)

cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
repo=$PWD
root=$repo/build-fuzz
mkdir -p "$root/logs" "$root/artifacts"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$root/corpus/$target" "$root/logs/$target"
  extra=()
  [ -f "fuzz/$target.dict" ] && extra+=(-dict="$repo/fuzz/$target.dict")
  [ "$workers" -gt 1 ] && extra+=(-jobs="$workers" -workers="$workers")
  (cd "$root/logs/$target" &&
    "$root/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$root/artifacts/$target-" \
      "$root/corpus/$target" "$repo/fuzz/corpus/$target" \
      >"$root/logs/$target.log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  echo "${targets[$i]}: $result (log: build-fuzz/logs/${targets[$i]}.log and logs/${targets[$i]}/)"
done
ls "$root/artifacts"
exit $status
