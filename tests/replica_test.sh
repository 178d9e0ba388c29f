#!/bin/bash
# A shared volume that survives a lost server: two web servers on one
# GlusterFS volume replicated on three storage hosts (tests/replica_volume.sh),
# with the documented options. Two bursts of hits, each 8 + 8 kuv.cgi
# processes at once (on each server 4 on one page and 4 on many new pages);
# in the first a brick process is killed, in the second a storage host's
# network is cut and brought back. After each, once the volume has healed:
#
#   - every count in the file is the number of pictures that showed a count
#     for its page (a hit that showed a count was stored; one that showed a
#     message stored nothing), and no count was shown twice;
#   - every counter line whole, no location twice;
#   - the file the same byte for byte through both mounts and on every
#     brick that holds data (an arbiter holds only the name);
#   - nothing left to heal, no entry in split-brain;
#   - the longest hit within the lock's 10 s and a margin.
#
# It prints the figures of each fault. Then a web server's client process
# is killed: its hits answer a message, and once the dead mount is seen and
# mounted anew they count again. kuv-check's note on a mount names the
# command that shows the copies' state.
#
# Usage: tests/replica_test.sh KUV_CGI KUV_HIT_RUNNER KUV_CHECK [arbiter]
set -euo pipefail
program=$(realpath "$1")
runner=$(realpath "$2")
check=$(realpath "$3")
arbiter=0
[ "${4:-}" = arbiter ] && arbiter=1
source "$(dirname "$0")/replica_volume.sh"
replica_require
trap replica_down EXIT
trap 'exit 1' INT TERM HUP # so that the EXIT trap tears down

ping_timeout=3
# A host that vanishes stalls a hit for up to twice the ping-timeout (two
# calls of the hit wait for it in turn). A hit whose line stays locked
# meanwhile, by a hit whose unlock went to the lost host, waits at most the
# 10 s of its lock and answers "Time Out": that, with a margin for the
# hit's own time under the load, is the bound.
longest_allowed_ms=$((10 * 1000 + 1000))
processes=4 # on each web server, for each of the two pages' kinds
one_page_hits=1500
new_page_hits=1500
pages=300
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for i in 1 2; do
  mkdir -p "$rroot/site$i/cgi-bin"
  ln -s "$rroot/mount$i/kuv" "$rroot/site$i/kuv_index"
done

new_index() { printf '#!kuv.cgi replica test\n=COUNTer\n' >"$rroot/mount1/kuv/kuv.idx"; }

# Starts the four runners of a burst in the background; their pids in
# $runners. Each answer is told in answers.SERVER.KIND (kuv_hit_runner -a).
runners=()
start_burst() {
  local i
  runners=()
  for i in 1 2; do
    timeout 240 "$runner" -d "$rroot/site$i/cgi-bin" -n "$one_page_hits" -p "$processes" \
      -a "$rroot/answers.$i.one" -e REQUEST_METHOD=GET -e "REMOTE_ADDR=10.213.9.2$i" \
      -e QUERY_STRING=Location=/shared -- "$program" >"$rroot/runner.$i.one" &
    runners+=($!)
    timeout 240 "$runner" -d "$rroot/site$i/cgi-bin" -n "$new_page_hits" -p "$processes" -k "$pages" \
      -a "$rroot/answers.$i.new" -e REQUEST_METHOD=GET -e "REMOTE_ADDR=10.213.9.2$i" \
      -e "QUERY_STRING=Location=/page/{page}" -- "$program" >"$rroot/runner.$i.new" &
    runners+=($!)
  done
}

# "location count" for every page a counter answer was shown for, sorted:
# what the file must hold. A one-page hit's location is /shared; a new-page
# hit's is /page/ and its number modulo the pages.
shown_counts() {
  awk -v pages="$pages" '$3 == "count" {
      page = FILENAME ~ /\.one$/ ? "/shared" : "/page/" ($1 % pages)
      shown[page]++
    }
    END { for (page in shown) print page, shown[page] }' "$rroot"/answers.*.* | sort
}

# Counts that two pictures of one page showed: each hit adds one under the
# page's lock, so a count shown twice is a lost update.
shown_twice() {
  awk -v pages="$pages" '$3 == "count" {
      page = FILENAME ~ /\.one$/ ? "/shared" : "/page/" ($1 % pages)
      if (seen[page, $4]++ == 1) twice++
    }
    END { print twice + 0 }' "$rroot"/answers.*.*
}

# "location count" of a copy of the index file, sorted.
stored_counts() {
  awk 'found { print substr($0, 12), $1 + 0 } /^=COUNTer$/ { found = 1 }' "$1" | sort
}

# The figures of a burst, and every check.
check_burst() {
  local what=$1 heal_seconds=$2 file=$rroot/mount1/kuv/kuv.idx host copy sent answers longest
  sent=$(cat "$rroot"/answers.*.* | wc -l)
  answers=$(cat "$rroot"/answers.*.* | awk '$3 == "count"' | wc -l)
  longest=$(awk '$2 > longest { longest = $2 } END { printf "%d", longest }' "$rroot"/answers.*.*)
  echo "  hits sent: $sent, counter answers: $answers, longest hit: $longest ms," \
    "burst $(sed -n 's/.* seconds=\([0-9.]*\) .*/\1/p' "$rroot"/runner.*.* | sort -n | tail -1) s, healed in $heal_seconds s"
  awk '$3 == "message" { $1 = $2 = $3 = ""; print substr($0, 4) }' "$rroot"/answers.*.* |
    sort | uniq -c | sed 's/^/  message: /'
  for copy in "$rroot/mount1" "$rroot/mount2" "$rroot"/st*/brick/data; do
    [ -s "$copy/kuv/kuv.idx" ] || continue
    echo "  ${copy#"$rroot"/}: /shared $(stored_counts "$copy/kuv/kuv.idx" |
      awk '$1 == "/shared" { one = $2 } $1 != "/shared" { pages++; sum += $2 }
           END { printf "%d, new pages: %d lines, %d in all", one, pages, sum }')"
  done

  [ "$sent" = $((2 * (one_page_hits + new_page_hits))) ] || fail "$what: $sent answers told, not every hit's"
  [ "$(shown_twice)" = 0 ] || fail "$what: $(shown_twice) counts were shown twice (lost updates)"
  awk 'found { print } /^=COUNTer$/ { found = 1 }' "$file" >"$rroot/lines"
  [ -z "$(tail -c 1 "$file")" ] || fail "$what: the last line has no line feed"
  if grep -Evn '^[0-9]{10} [^[:space:]](.*[^[:space:]])?$' "$rroot/lines"; then
    fail "$what: torn counter lines (above)"
  fi
  if cut -c 12- "$rroot/lines" | sort | uniq -d | grep .; then
    fail "$what: locations that stand twice (above)"
  fi
  if ! diff <(shown_counts) <(stored_counts "$file") >"$rroot/diff"; then
    fail "$what: stored counts differ from the pictures (shown <, stored >): $(head -6 "$rroot/diff" | tr '\n' ' ')"
  fi
  cmp "$file" "$rroot/mount2/kuv/kuv.idx" || fail "$what: the two mounts show different bytes"
  for host in 1 2 3; do
    [ "$arbiter" = 1 ] && [ "$host" = 3 ] && continue # the arbiter keeps no data
    cmp "$file" "$rroot/st$host/brick/data/kuv/kuv.idx" || fail "$what: brick $host holds other bytes"
  done
  [ "$(replica_heal_entries split-brain-info)" = 0 ] || fail "$what: entries in split-brain: $(replica_heal_info split-brain-info)"
  [ "$longest" -le "$longest_allowed_ms" ] || fail "$what: the longest hit took $longest ms (more than $longest_allowed_ms)"
}

# Heals (bounded) and then checks; a volume that does not heal fails.
heal_and_check() {
  local what=$1 seconds
  if seconds=$(replica_healed); then
    check_burst "$what" "$seconds"
  else
    fail "$what: the volume did not heal"
    check_burst "$what" "-"
  fi
}

brick_killed() {
  local pid
  echo " a brick process killed during 8 + 8 processes (host 3's, brought back after the burst)"
  new_index
  start_burst
  sleep 1.5
  pid=$(replica_brick_pid 3)
  kill -KILL "$pid"
  wait "${runners[@]}"
  replica_start_bricks
  heal_and_check "brick killed"
}

host_cut() {
  echo " a storage host's network cut for 8 s during 8 + 8 processes (host 2's), then back"
  new_index
  start_burst
  sleep 1.5
  replica_cut 2
  sleep 8
  replica_join 2
  wait "${runners[@]}"
  # Host 2's glusterd stopped its brick when it lost the others (server
  # quorum) and starts it again on their return.
  replica_retry 300 replica_bricks_online || fail "host cut: the bricks did not all come back"
  heal_and_check "host cut"
}

# A web server's client killed: the mount stays in the table but every
# call on it fails, and nothing mounts it again by itself. The look that
# docs/shared.md's timer takes tells it, and a lazy unmount and a new mount
# bring the counts back.
client_killed() {
  local answer
  echo " web server 1's client process killed, then mounted anew"
  new_index
  one_hit() {
    "$runner" -d "$rroot/site1/cgi-bin" -n 1 -a "$rroot/answer" -e REQUEST_METHOD=GET \
      -e QUERY_STRING=Location=/shared -- "$program" >/dev/null
    cut -d' ' -f3- "$rroot/answer"
  }
  [ "$(one_hit)" = "count 1" ] || fail "client killed: the first hit did not count"
  kill -KILL "$(cat "$rroot/client1.pid")"
  answer=$(one_hit)
  echo "  while it is dead: $answer"
  [[ $answer == "message Cannot "* ]] || fail "client killed: a hit answered $answer"
  if stat -t "$rroot/mount1/." >/dev/null 2>&1; then fail "client killed: the mount still looks alive"; fi
  umount -l "$rroot/mount1"
  replica_mount 1
  answer=$(one_hit)
  echo "  mounted anew: $answer"
  [ "$answer" = "count 2" ] || fail "client killed: after the new mount a hit answered $answer"
}

# kuv-check's note on a replicated mount: the shared setup, and where the
# copies' state is seen.
check_note() {
  local output
  output=$("$check" "$rroot/site1/kuv_index/kuv.idx")
  echo "  kuv-check: $(grep '^note:' <<<"$output" || true)"
  grep -q "^note: .* lies on a FUSE mount: .*docs/shared.md.*gluster volume heal VOLUME info" <<<"$output" ||
    fail "kuv-check's note does not say where the copies' state is seen: $output"
}

started=$(date +%s)
if [ "$arbiter" = 1 ]; then echo "replica 3 arbiter 1, network.ping-timeout $ping_timeout"
else echo "replica 3, network.ping-timeout $ping_timeout"; fi
replica_up "$arbiter" network.ping-timeout "$ping_timeout"
mkdir "$rroot/mount1/kuv"
brick_killed
host_cut
client_killed
check_note
echo "replica: $(($(date +%s) - started)) s, $failures failed"
[ "$failures" = 0 ]
