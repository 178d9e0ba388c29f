#!/bin/bash
# The one-command demo, end to end: tools/demo.sh serves its gallery under
# lighttpd, every picture of the gallery arrives as a GIF (or a server-push
# stream of GIFs), the index file counts the gallery's pages, and Ctrl-C
# (SIGINT to the demo's process group) stops the server and removes the site;
# and docs/images/demo-gallery.png, made by tools/demo.sh --screenshots, has
# the size of the whole page as Chromium lays it out now.
#
#   bash tests/server_demo_test.sh PATH/TO/kuv.cgi PATH/TO/kuv_screenshot
# Exit status 77 (skipped) when lighttpd or curl is missing outside CI.
set -uo pipefail
cd "$(dirname "$0")/.."
program=$1
screenshot=$2

fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && sed 's/^/  demo: /' "$log" >&2; exit 1; }
log=""
for tool in lighttpd curl; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    [ -n "${CI:-}${KUV_REQUIRE_SERVERS:-}" ] && fail "$tool is not installed"
    echo "skipped: $tool is not installed (tests/run_all.sh installs what the tests need)"
    exit 77
  fi
done

. tests/free_port.sh
port=$(free_port) || fail "no free port"

log=$(mktemp /tmp/kuv-demo-test.XXXXXX)
trap 'rm -f "$log"; [ -n "${demo:-}" ] && kill -KILL -"$demo" 2>/dev/null' EXIT
# Job control gives the demo a process group of its own, as a terminal does,
# and leaves SIGINT to it instead of ignoring it.
set -m
bash tools/demo.sh --port "$port" --program "$program" >"$log" 2>&1 &
demo=$!
set +m

for _ in $(seq 300); do
  grep -q "The demo runs at" "$log" && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended early"
  sleep 0.1
done
grep -q "The demo runs at http://127.0.0.1:$port/" "$log" || fail "the demo did not start"
site=$(sed -n 's/^Its site is \(.*\) (removed.*/\1/p' "$log")
[ -d "$site" ] || fail "no site directory"

base="http://127.0.0.1:$port"
page=$(curl -sS --max-time 30 "$base/") || fail "no gallery page"
[[ "$page" == *"kuv.cgi demo"* ]] || fail "the gallery page is not the demo's"
mapfile -t queries < <(grep -o 'src="/cgi-bin/kuv.cgi?[^"]*"' <<<"$page" | sed 's/^src="//; s/"$//; s/&amp;/\&/g')
[ ${#queries[@]} -ge 15 ] || fail "only ${#queries[@]} pictures in the gallery"
for query in "${queries[@]}"; do
  type=$(curl -sS --max-time 30 -o /dev/null -w '%{content_type}' "$base$query") || fail "$query: no answer"
  case "$type" in
    image/gif | multipart/x-mixed-replace*) ;;
    *) fail "$query answered with $type" ;;
  esac
done
index=$(curl -sS --max-time 30 "$base/demo-index/kuv.idx")
for line in "0000000001 /gallery" "0000000001 /gallery/roll" "0000000001 /gallery/push"; do
  grep -qx "$line" <<<"$index" || fail "the index file lacks \"$line\": $index"
done

# The docs' picture of the gallery is the whole page: the width that
# tools/demo.sh asks for, and the height of the page laid out in it.
png_size() { # FILE: "WIDTH x HEIGHT" from the PNG's header (IHDR)
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d\n", $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }'
}
if command -v chromium >/dev/null; then
  width=$(sed -n 's|.*"$screenshot" "$url" "$shots/demo-gallery.png" \([0-9]*\) 0 .*|\1|p' tools/demo.sh)
  [ -n "$width" ] || fail "tools/demo.sh takes no whole-page screenshot of the gallery"
  fresh=$(mktemp /tmp/kuv-demo-gallery.XXXXXX)
  "$screenshot" "$base/" "$fresh" "$width" 0 0 >/dev/null || { rm -f "$fresh"; fail "kuv_screenshot failed"; }
  page_size=$(png_size "$fresh")
  rm -f "$fresh"
  [ "$(png_size docs/images/demo-gallery.png)" = "$page_size" ] ||
    fail "docs/images/demo-gallery.png is $(png_size docs/images/demo-gallery.png), the page $page_size: bash tools/demo.sh --screenshots docs/images"
elif [ -n "${CI:-}${KUV_REQUIRE_SERVERS:-}" ]; then
  fail "chromium is not installed"
fi

kill -INT -"$demo"
for _ in $(seq 100); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$demo" 2>/dev/null && fail "the demo did not stop on SIGINT"
wait "$demo"
status=$?
demo=""
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "lighttpd still listens after the demo stopped"
[ -e "$site" ] && fail "the site $site is still there"
echo "ok: ${#queries[@]} pictures served, counted, stopped cleanly"
