#!/bin/bash
# Partitions of a replicated volume, again and again: does a count get
# shown twice (a lost update)? Not a test: a study, whose table
# docs/shared.md quotes. On the volume of tests/replica_volume.sh (replica
# 3, the documented options, network.ping-timeout 3) and the options given,
# each run counts one page from both web servers (4 + 4 processes) and,
# meanwhile, either
#
#   web-cut:  web server 1's cable out for 8 s, then back (a web server
#             that vanishes without closing its connections, its locks
#             still held on the bricks), or
#   split:    storage host 1 and web server 1 cut off from the others for
#             8 s, then joined (web server 1 sees one brick of three).
#
# After each run, once healed: the counts shown twice, the stored count
# against the pictures that showed a count, the messages.
#
# Usage: bench/replica_partitions.sh KUV_CGI KUV_HIT_RUNNER RUNS NAME [OPTION VALUE]...
# Prints one line per run and a summary line; NAME labels them. With
# KUV_PARTITIONS_KEEP set to a directory, the answers of each run that
# showed a count twice are kept there.
set -euo pipefail
program=$(realpath "$1")
runner=$(realpath "$2")
runs=$3
name=$4
shift 4
source "$(dirname "$0")/../tests/replica_volume.sh"
replica_require
trap replica_down EXIT
trap 'exit 1' INT TERM HUP

hits=1500 # on each web server
replica_up 0 network.ping-timeout 3 "$@"
mkdir "$rroot/mount1/kuv"
for i in 1 2; do
  mkdir -p "$rroot/site$i/cgi-bin"
  ln -s "$rroot/mount$i/kuv" "$rroot/site$i/kuv_index"
done

one_run() {
  local fault=$1 run=$2 i pids=() shown stored twice messages longest
  printf '#!kuv.cgi replica study\n=COUNTer\n' >"$rroot/mount2/kuv/kuv.idx"
  for i in 1 2; do
    timeout 240 "$runner" -d "$rroot/site$i/cgi-bin" -n "$hits" -p 4 -a "$rroot/answers.$i" \
      -e REQUEST_METHOD=GET -e QUERY_STRING=Location=/shared -- "$program" >/dev/null &
    pids+=($!)
  done
  sleep 1
  case $fault in
    web-cut) replica_cut_web 1; sleep 8; replica_join_web 1 ;;
    split) replica_split; sleep 8; replica_unsplit ;;
  esac
  wait "${pids[@]}" || true
  replica_retry 300 replica_bricks_online || true
  replica_healed >/dev/null || true
  shown=$(cat "$rroot"/answers.* | awk '$3 == "count"' | wc -l)
  twice=$(cat "$rroot"/answers.* | awk '$3 == "count" { if (seen[$4]++ == 1) twice++ } END { print twice + 0 }')
  stored=$(awk '$2 == "/shared" { print $1 + 0 }' "$rroot/mount2/kuv/kuv.idx")
  longest=$(cat "$rroot"/answers.* | awk '$2 > longest { longest = $2 } END { printf "%d", longest }')
  messages=$(cat "$rroot"/answers.* | awk '$3 == "message" { $1 = $2 = $3 = ""; print substr($0, 4) }' |
    sort | uniq -c | awk '{ $1 = $1 " x"; print }' | paste -sd ';' -)
  echo "$name $fault run $run: shown $shown, stored ${stored:-none}, shown twice $twice, longest $longest ms; ${messages:-no message}"
  echo "$fault $twice $([ "${stored:-x}" = "$shown" ] && echo exact || echo wrong)" >>"$rroot/summary"
  # The answers of a run that lost an update, for a closer look.
  if [ -n "${KUV_PARTITIONS_KEEP:-}" ] && [ "$twice" != 0 ]; then
    mkdir -p "$KUV_PARTITIONS_KEEP/$name-$fault-$run"
    cp "$rroot"/answers.* "$rroot/mount2/kuv/kuv.idx" "$KUV_PARTITIONS_KEEP/$name-$fault-$run/"
  fi
}

for ((run = 1; run <= runs; run++)); do
  one_run web-cut "$run"
  one_run split "$run"
done
for fault in web-cut split; do
  echo "$name summary $fault: $runs runs, $(awk -v f="$fault" '$1 == f && $2 > 0' "$rroot/summary" | wc -l) with a count shown twice," \
    "$(awk -v f="$fault" '$1 == f && $3 == "wrong"' "$rroot/summary" | wc -l) with a stored count other than the pictures'"
done
