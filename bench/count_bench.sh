#!/bin/bash
# What counting a hit costs, measured on build/kuv.cgi run as a CGI server
# runs it: one process per hit, in a site directory (cgi-bin/ as working
# directory, kuv_index/kuv.idx beside it).
#
#  1. Per-hit time with 1, 1 000, 100 000 and 1 000 000 counter lines, the
#     counted line last (the scan reads every line), next to the time of a
#     request that shows a fixed Number and so counts nothing.
#  2. Hits per second with 1, 8 and 32 streams of requests at once, all on
#     one location (each stream starts one kuv.cgi process after another).
#
# Usage: bench/count_bench.sh [build directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/index_file.sh
program=$(realpath "${1:-build}/kuv.cgi")
site=$(mktemp -d /tmp/kuv-bench-XXXXXX)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/kuv_index"
index=$site/kuv_index/kuv.idx
cd "$site/cgi-bin"
export REQUEST_METHOD=GET REMOTE_ADDR=10.1.2.3 QUERY_STRING=


now_ns() { date +%s%N; }

# `hits` requests one after another. xargs starts each with a plain fork and
# exec, far cheaper than a shell loop, so the figures are the program's.
# (The numbers xargs passes are ignored: with REQUEST_METHOD set, kuv.cgi
# reads no arguments.)
run_hits() { seq "$1" | xargs -n 1 "$program" >/dev/null; }

# Runs `hits` requests with the given query; prints microseconds per hit.
time_hits() {
  local hits=$1 start end
  start=$(now_ns)
  QUERY_STRING=$2 run_hits "$hits"
  end=$(now_ns)
  echo $(((end - start) / hits / 1000))
}

count_of_bench() { grep ' /bench$' "$index" | cut -c1-10 | sed 's/^0*//'; }

echo "per-hit time (us), the counted line last in the file"
printf '%12s %10s %12s %14s\n' "lines" "counting" "Number=5" "count check"
for lines in 1 1000 100000 1000000; do
  case $lines in
    1 | 1000) hits=2000 ;;
    100000) hits=300 ;;
    *) hits=40 ;;
  esac
  counter_index "$lines"
  time_hits 20 "" >/dev/null # warm the page cache
  counter_index "$lines"
  counting=$(time_hits "$hits" "")
  fixed=$(time_hits "$hits" "Number=5")
  printf '%12d %10d %12d %14s\n' "$lines" "$counting" "$fixed" "$(count_of_bench)/$hits"
done

echo
echo "hits per second, parallel request streams on one location (1 counter line)"
printf '%10s %8s %10s %14s\n' "streams" "hits" "hits/s" "count check"
total=6400
for processes in 1 8 32; do
  counter_index 1
  per_process=$((total / processes))
  start=$(now_ns)
  for ((p = 0; p < processes; ++p)); do
    run_hits "$per_process" &
  done
  wait
  end=$(now_ns)
  hits=$((per_process * processes))
  printf '%10d %8d %10d %14s\n' "$processes" "$hits" $((hits * 1000000000 / (end - start))) \
    "$(count_of_bench)/$hits"
done
