#!/bin/bash
# What a hit costs when the index file lies on a GlusterFS volume shared by
# two web servers, next to the same hits on a local disk: hits per second
# and the median, 99th percentile and slowest wall time of a hit, for each
# kuv.cgi given (to compare builds, such as two ways of waiting for a busy
# lock), in interleaved rounds.
#
#   local:  one site on /tmp, 1, 16 and 32 processes
#   shared: two sites on the two mounts of tests/shared_volume.sh (the
#           documented options), 1 process on one, 8 + 8 and 32 + 32
#   each on one page, and on many pages that are new (every hit number i
#   goes to page i modulo the pages, so dozens append at once)
#
# Usage (as root): bench/shared_bench.sh BUILD_DIR [KUV_CGI ...]
#   BUILD_DIR holds kuv_hit_runner and the kuv.cgi measured when no other
#   is given.  ROUNDS=2 by default.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$build/kuv.cgi")
runner=$build/kuv_hit_runner
rounds=${ROUNDS:-2}
source tests/shared_volume.sh
shared_require
trap shared_down EXIT
trap 'exit 1' INT TERM HUP
shared_up off
mkdir "$shared_root/mount1/kuv" "$shared_root/local"
for i in 1 2; do
  mkdir -p "$shared_root/site$i/cgi-bin"
  ln -s "$shared_root/mount$i/kuv" "$shared_root/site$i/kuv_index"
done
mkdir -p "$shared_root/local-site/cgi-bin"
ln -s "$shared_root/local" "$shared_root/local-site/kuv_index"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# One measurement: `servers` runners at once, each with `processes` and
# `hits`; prints a table row (hits/s summed, the worst p50, p99 and max).
measure() {
  local label=$1 program=$2 servers=$3 processes=$4 hits=$5 pages=$6 query=$7 dir i
  local rate=0 p50=0 p99=0 slowest=0 other=0 line
  if [ "$servers" = local ]; then
    dir=$shared_root/local
  else
    dir=$shared_root/mount1/kuv
  fi
  printf '#!kuv.cgi benchmark\n=COUNTer\n' >"$dir/kuv.idx"
  for ((i = 1; i <= ${servers/local/1}; i++)); do
    local site=$shared_root/site$i
    [ "$servers" = local ] && site=$shared_root/local-site
    timeout 300 "$runner" -d "$site/cgi-bin" -w -n "$hits" -p "$processes" -k "$pages" \
      -e REQUEST_METHOD=GET -e REMOTE_ADDR=10.213.7.$((i + 1)) -e "QUERY_STRING=$query" \
      -- "$program" >"$shared_root/run$i.out" &
  done
  wait
  for ((i = 1; i <= ${servers/local/1}; i++)); do
    line=$(cat "$shared_root/run$i.out")
    rate=$(awk -v a="$rate" -v b="$(field hits_per_s "$line")" 'BEGIN { print a + b }')
    p50=$(awk -v a="$p50" -v b="$(field p50_ms "$line")" 'BEGIN { print (b > a ? b : a) }')
    p99=$(awk -v a="$p99" -v b="$(field p99_ms "$line")" 'BEGIN { print (b > a ? b : a) }')
    slowest=$(awk -v a="$slowest" -v b="$(field slowest_ms "$line")" 'BEGIN { print (b > a ? b : a) }')
    other=$((other + $(field other "$line")))
  done
  printf '%-28s %-22s %9.0f %9.1f %9.1f %9.1f %6d\n' "$label" "$(basename "$program")" \
    "$rate" "$p50" "$p99" "$slowest" "$other"
}

printf '%-28s %-22s %9s %9s %9s %9s %6s\n' "case" "program" "hits/s" "p50 ms" "p99 ms" "max ms" "other"
for ((round = 1; round <= rounds; round++)); do
  for program in "${programs[@]}"; do
    program=$(realpath "$program")
    measure "local 16, one page" "$program" local 16 40000 0 "Location=/bench"
    measure "local 32, one page" "$program" local 32 40000 0 "Location=/bench"
    measure "local 32, 500 new pages" "$program" local 32 20000 500 "Location=/page/{page}"
    measure "local 1, one page" "$program" local 1 4000 0 "Location=/bench"
    measure "shared 1, one page" "$program" 1 1 1000 0 "Location=/bench"
    measure "shared 8+8, one page" "$program" 2 8 1500 0 "Location=/bench"
    measure "shared 32+32, one page" "$program" 2 32 3000 0 "Location=/bench"
    measure "shared 8+8, 300 new pages" "$program" 2 8 900 300 "Location=/page/{page}"
    measure "shared 32+32, 500 new pages" "$program" 2 32 1500 500 "Location=/page/{page}"
  done
done
