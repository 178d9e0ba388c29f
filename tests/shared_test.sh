#!/bin/bash
# Two web servers, one count: two sites on two FUSE mounts of one GlusterFS
# volume (tests/shared_volume.sh), their kuv_index the same directory, hit
# by 8 + 8 processes at once, first all on one page, then on many pages
# that are new. Checks after each run: every count exact, every counter line
# whole and no location twice, no answer but a counter (no "Time Out"), and
# the file byte for byte the same through both mounts and on the brick.
#
# It runs with the documented options, and once more with write-behind left
# on: the lock is given back only by closing the file, after the write.
#
# kuv-check tells, from each server, that the file lies on a FUSE mount,
# and REPEAT's cookie from one server holds on the other.
#
# Usage: tests/shared_test.sh KUV_CGI KUV_HIT_RUNNER KUV_CHECK KUV_LOCK_TOOL
set -euo pipefail
program=$(realpath "$1")
runner=$(realpath "$2")
check=$(realpath "$3")
lock_tool=$(realpath "$4")
source "$(dirname "$0")/shared_volume.sh"
shared_require
trap shared_down EXIT
trap 'exit 1' INT TERM HUP # so that the EXIT trap tears down

processes=8 # on each web server
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The sites: cgi-bin/ as the working directory of a hit, kuv_index beside it
# on the server's own mount.
for i in 1 2; do
  mkdir -p "$shared_root/site$i/cgi-bin"
  ln -s "$shared_root/mount$i/kuv" "$shared_root/site$i/kuv_index"
done

# Runs `hits` hits from each server at once with the query given ({page}:
# the hit's number modulo `pages`); prints each runner's figures.
hammer() {
  local hits=$1 pages=$2 query=$3 i runners=()
  for i in 1 2; do
    timeout 180 "$runner" -d "$shared_root/site$i/cgi-bin" -w -n "$hits" -p "$processes" -k "$pages" \
      -e REQUEST_METHOD=GET -e REMOTE_ADDR=10.213.7.$((i + 1)) -e "QUERY_STRING=$query" \
      -- "$program" >"$shared_root/runner$i.out" &
    runners+=($!)
  done
  wait "${runners[@]}"
  for i in 1 2; do
    echo "  server $i: $(cat "$shared_root/runner$i.out")"
    grep -q ' other=0 ' "$shared_root/runner$i.out" || fail "server $i had answers that were not a counter"
  done
}

# Checks the index file against the expected counts ("location count" a
# line, sorted): every counter line whole ("%010d %s\n"), no location twice,
# every count exact; and the file the same through both mounts and on the
# brick.
check_index() {
  local what=$1 expected=$2 file=$shared_root/mount1/kuv/kuv.idx
  awk 'found { print } /^=COUNTer$/ { found = 1 }' "$file" >"$shared_root/lines"
  [ -z "$(tail -c 1 "$file")" ] || fail "$what: the last line has no line feed"
  if grep -Evn '^[0-9]{10} [^[:space:]](.*[^[:space:]])?$' "$shared_root/lines"; then
    fail "$what: torn counter lines (above)"
  fi
  if cut -c 12- "$shared_root/lines" | sort | uniq -d | grep .; then
    fail "$what: locations that stand twice (above)"
  fi
  awk '{ print substr($0, 12), $1 + 0 }' "$shared_root/lines" | sort >"$shared_root/counts"
  if ! diff <(echo "$expected") "$shared_root/counts" >"$shared_root/diff"; then
    fail "$what: counts differ (expected <, found >): $(head -6 "$shared_root/diff" | tr '\n' ' ')"
  fi
  cmp "$file" "$shared_root/mount2/kuv/kuv.idx" || fail "$what: the two mounts show different bytes"
  cmp "$file" "$shared_root/brick/data/kuv/kuv.idx" || fail "$what: the brick holds other bytes"
}

new_index() { printf '#!kuv.cgi shared test\n=COUNTer\n' >"$shared_root/mount1/kuv/kuv.idx"; }

# The settings the edits write (EDITOR="cp FILE"): short is new_index's own,
# long has 20 comment lines more, which move the counter lines.
write_edited_settings() {
  local i
  printf '#!kuv.cgi shared test\n' >"$shared_root/short"
  {
    printf '#!kuv.cgi shared test\n'
    for ((i = 0; i < 20; i++)); do echo "; a comment line that moves the counter lines"; done
  } >"$shared_root/long"
}

one_page() {
  local hits=$((processes * 150))
  new_index
  echo " one page, $processes + $processes processes, $hits hits each"
  hammer "$hits" 0 "Location=/shared"
  check_index "one page" "/shared $((2 * hits))"
}

many_pages() {
  local pages=300 hits=600 page
  new_index
  echo " $pages new pages, $processes + $processes processes, $hits hits each"
  hammer "$hits" "$pages" "Location=/page/{page}"
  # Hit number i goes to page i modulo the pages on each server: each page
  # gets hits / pages from each.
  check_index "many pages" "$(for ((page = 0; page < pages; page++)); do
    echo "/page/$page $((2 * hits / pages))"
  done | sort)"
}

# kuv-check --edit on server 1, again and again, while both servers count
# on one page: each edit rewrites the file in place through its journal,
# and the hits of either server that wait for it must count when it is done.
edits_during_hits() {
  local hits=$((processes * 200))
  new_index
  rm -f "$shared_root/edits.done"
  echo " one page, $processes + $processes processes, $hits hits each, kuv-check --edit on server 1 meanwhile"
  (
    edits=0 refused=0 longest=0
    while [ ! -e "$shared_root/edits.done" ] && [ $edits -lt 200 ]; do
      version=$([ $((edits % 2)) = 0 ] && echo long || echo short)
      started=$(date +%s%N)
      EDITOR="cp $shared_root/$version" timeout 60 "$check" --edit "$shared_root/site1/kuv_index/kuv.idx" \
        >>"$shared_root/edits.log" 2>>"$shared_root/edits.err" || refused=$((refused + 1))
      took=$((($(date +%s%N) - started) / 1000000))
      [ "$took" -gt "$longest" ] && longest=$took
      edits=$((edits + 1))
    done
    echo "$edits $refused $longest" >"$shared_root/edits.out"
  ) &
  local editing=$!
  hammer "$hits" 0 "Location=/shared"
  touch "$shared_root/edits.done"
  wait "$editing"
  local edits refused longest
  read -r edits refused longest <"$shared_root/edits.out"
  echo "  $edits edits, $refused refused, the longest took $longest ms"
  sort "$shared_root/edits.log" | uniq -c | sed 's/^/  kuv-check: /' 
  [ "$refused" = 0 ] || fail "edits refused: $(head -3 "$shared_root/edits.err")"
  # The gate holds new hits off while an edit waits for those in flight, so
  # edits get in while the hits run.
  [ "$edits" -ge 1 ] || fail "no edit ran during the hits"
  [ ! -e "$shared_root/mount1/kuv/kuv.idx.kuv-edit" ] || fail "an edit left its journal behind"
  check_index "edits during hits" "/shared $((2 * hits))"
}

# An edit closes the gate and waits for the hits already in, here one that
# stalls on server 2 with the settings byte (0) read-locked; a new hit must
# find the gate (byte 1) closed. GlusterFS merges a waiting lock request
# with an overlapping lock of the same owner, so an edit that waited for
# the whole file would open its own gate. Its rounds pause with the gate
# open, so the gate is probed 20 times; asking for a lock takes none.
edit_keeps_the_gate_closed() {
  local file=$shared_root/mount2/kuv/kuv.idx try closed=0 editing holder_in holder
  echo " an edit waits for a stalled hit"
  new_index
  exec {holder_in}> >(exec "$lock_tool" hold "$file" 0 1 r >"$shared_root/holder.out")
  holder=$!
  gluster_retry shared 100 grep -q held "$shared_root/holder.out" || fail "the stalled hit took no lock"
  EDITOR="cp $shared_root/long" timeout 60 "$check" --edit "$shared_root/site1/kuv_index/kuv.idx" \
    >"$shared_root/edit.out" 2>&1 {holder_in}>&- &
  editing=$!
  # The edit has begun once it holds the editor byte (2).
  gluster_retry shared 100 bash -c '! "$0" probe "$1" 2 1 w' "$lock_tool" "$file" || fail "the edit never began"
  for ((try = 0; try < 20; try++)); do
    "$lock_tool" probe "$file" 1 1 r >/dev/null || closed=$((closed + 1))
    sleep 0.1
  done
  exec {holder_in}>&-
  wait "$holder" || true
  wait "$editing" || fail "the edit failed: $(cat "$shared_root/edit.out")"
  echo "  the gate was closed at $closed of 20 probes"
  [ "$closed" -ge 1 ] || fail "a new hit passed the gate while the edit waited"
  [ "$(grep -c '^; a comment line' "$file")" = 20 ] && grep -q '^=COUNTer$' "$file" ||
    fail "the edit did not write: $(head -3 "$file" | tr '\n' ' ')"
}

# One hit from server $1 with the query $2 and the cookies $3 (none when
# empty), its answer left in $shared_root/answer.
repeat_hit() {
  local variables=(REQUEST_METHOD=GET "QUERY_STRING=$2" SCRIPT_NAME=/cgi-bin/kuv.cgi)
  [ -z "${3:-}" ] || variables+=("HTTP_COOKIE=$3")
  (cd "$shared_root/site$1/cgi-bin" && env -i "${variables[@]}" "$program") >"$shared_root/answer"
}

# REPEAT's cookie from one server keeps a reload through the other out: the
# key of its tags, the directory's inode number, is the same on both mounts
# (their device numbers differ). A reload answers the still picture of the
# count, as Number=1 draws it, with no cookie.
repeat_across_servers() {
  local cookie i
  echo " REPEAT: the cookie from one server, reloads through both"
  printf '#!kuv.cgi shared test\n=REPEAT\n10\n=COUNTer\n' >"$shared_root/mount1/kuv/kuv.idx"
  repeat_hit 1 Number=1 && mv "$shared_root/answer" "$shared_root/still"
  repeat_hit 1 Location=/repeat
  cookie=$(grep -a '^Set-Cookie: ' "$shared_root/answer" | sed 's/^Set-Cookie: \([^;]*\);.*/\1/' || true)
  [ -n "$cookie" ] || fail "REPEAT: server 1 set no cookie"
  for i in 2 1; do
    repeat_hit $i Location=/repeat "$cookie"
    cmp -s "$shared_root/answer" "$shared_root/still" ||
      fail "REPEAT: server $i did not answer the reload as one: $(head -c 200 "$shared_root/answer" | tr -c '[:print:]' .)"
  done
  check_index "REPEAT" "/repeat 1"
}

# kuv-check's note for a file on a FUSE mount, and none for a local copy.
check_notes() {
  local i output
  echo " kuv-check"
  for i in 1 2; do
    output=$("$check" "$shared_root/site$i/kuv_index/kuv.idx")
    echo "  kuv-check on server $i: $(grep '^note:' <<<"$output" || true)"
    grep -q "^note: .* lies on a FUSE mount: .*docs/shared.md" <<<"$output" ||
      fail "kuv-check on server $i gave no note of the FUSE mount: $output"
  done
  cp "$shared_root/mount1/kuv/kuv.idx" "$shared_root/local.idx"
  output=$("$check" "$shared_root/local.idx")
  if grep -q "^note:" <<<"$output"; then fail "kuv-check notes a mount for a local file: $output"; fi
}

started=$(date +%s)
shared_up off
mkdir "$shared_root/mount1/kuv"
write_edited_settings
echo "the documented options (write-behind off)"
one_page
many_pages
repeat_across_servers
edits_during_hits
edit_keeps_the_gate_closed
check_notes

shared_remount on
echo "write-behind on"
one_page
many_pages

echo "shared: $(($(date +%s) - started)) s, $failures failed"
[ "$failures" = 0 ]
