#!/bin/bash
# The demo in one command: builds kuv.cgi and serves a gallery of counters
# under lighttpd at http://127.0.0.1:8080/ until Ctrl-C. lighttpd (and the
# compiler, when missing) is installed with apt-get.
#
#   bash tools/demo.sh                    serve the gallery until Ctrl-C
#   bash tools/demo.sh --port 8181        another port (still 127.0.0.1 only)
#   bash tools/demo.sh --screenshots DIR  write the PNG pictures of the docs
#                                         into DIR and stop (needs the test
#                                         build: bash tests/run_all.sh)
#   bash tools/demo.sh --program FILE     serve a kuv.cgi built elsewhere
#                                         instead of building one
#
# The site lives in a temporary directory laid out as on a real server
# (htdocs/, cgi-bin/kuv.cgi, kuv_index/kuv.idx) and is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

port=8080
shots=""
program=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --screenshots) shots=$2; shift 2 ;;
    --program) program=$(realpath "$2"); shift 2 ;;
    *) echo "usage: bash tools/demo.sh [--port N] [--screenshots DIR] [--program FILE]" >&2; exit 2 ;;
  esac
done

# --- what the demo needs ----------------------------------------------------

have() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; }
missing=()
have lighttpd || missing+=(lighttpd)
if [ -z "$program" ]; then
  have cmake || missing+=(cmake)
  have g++ || missing+=(g++)
  have make || missing+=(make)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]} ..."
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

if [ -z "$program" ]; then
  # A build of its own, without the tests (which need more packages), so
  # that the test build in build/ keeps its settings.
  echo "Building kuv.cgi ..."
  cmake -S . -B build-demo -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-demo -j "$(nproc)" --target kuv.cgi >/dev/null
  program=build-demo/kuv.cgi
fi

# --- the site ---------------------------------------------------------------

site=$(mktemp -d /tmp/kuv-demo.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$site"
}
trap cleanup EXIT
trap 'echo; echo "Demo stopped."; exit 0' INT TERM

chmod 755 "$site"
mkdir -p "$site/htdocs" "$site/cgi-bin" "$site/kuv_index" "$site/run"
install -m 755 "$program" "$site/cgi-bin/kuv.cgi"

cat >"$site/kuv_index/kuv.idx" <<'EOF'
#!kuv.cgi demo site: the index file of tools/demo.sh
; Lines that begin with ';' or '#' are comments. A line that begins with
; '=' names a tag; the lines below it are its values.
;
; Every counter of the gallery names its page in its query
; (Location=/gallery), so the script sets no location of its own, and at
; restriction level 0 the pages may choose every display setting.
=RESTRICTion
0
=Width
6
; A page that passes Mode=1 gets the CJK numerals. The query is applied
; after the script, so a DIgits in the query would still win.
=IF=Mode
1
=DIgits
3
=ENDIF
; Everything after the COUNTer line is the counts, one line per page:
; a ten-digit count, a space, the location.
=COUNTer
EOF

# Each card: the picture, the query that made it, what it shows.
card() {
  local query=$1 text=$2 class=${3:-}
  local html_query=${query//&/&amp;}
  cat <<EOF
<figure class="card $class"><div class="picture"><img src="/cgi-bin/kuv.cgi?$html_query" alt=""></div>
<figcaption><code>kuv.cgi?$html_query</code><br>$text</figcaption></figure>
EOF
}

{
  cat <<'EOF'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>kuv.cgi demo</title>
<style>
body { font: 15px/1.4 sans-serif; margin: 0; color: #222; background: #f4f4f0; }
header { padding: 16px 24px; background: #203040; color: #fff; }
header h1 { margin: 0 0 4px; font-size: 22px; }
main { display: flex; gap: 24px; padding: 20px 24px; align-items: flex-start; }
.gallery { flex: 3; min-width: 0; display: grid; grid-template-columns: repeat(auto-fill, minmax(340px, 1fr)); gap: 14px; }
.card { margin: 0; padding: 12px; background: #fff; border: 1px solid #ddd; border-radius: 6px; }
.picture { min-height: 60px; display: flex; align-items: center; padding: 8px; }
.pattern .picture { background: repeating-linear-gradient(45deg, #e8c070 0 6px, #5080b0 6px 12px); }
figcaption code { font-size: 13px; background: #f0f0f0; padding: 1px 4px; word-break: break-all; }
h2 { grid-column: 1 / -1; margin: 10px 0 0; font-size: 17px; }
aside { flex: 2; min-width: 0; position: sticky; top: 12px; }
aside pre { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 12px; font-size: 13px; overflow-x: auto; }
/* Twice the size, pixel for pixel: the counters are small. */
.picture img { zoom: 2; image-rendering: pixelated; }
.row, .wide { grid-column: 1 / -1; }
.wide .picture img { zoom: 1; }
</style></head><body>
<header><h1>kuv.cgi demo</h1>
Every picture below is one request to <code>/cgi-bin/kuv.cgi</code>, captioned with its query, and shown twice its size.
Reload the page to count again and to see the digits roll.</header>
<main><section class="gallery">
<h2>This page's counter</h2>
EOF
  card "Location=/gallery" "Counts every visit of this page in the index file (line <code>/gallery</code> on the right)."
  echo "<h2>The four digit fonts</h2>"
  card "Number=1234567890&Width=10&DIgits=0" "Font 0, 16&times;16 cells with a thin rule between the digits. <code>Number</code> shows a fixed number and counts nothing."
  card "Number=1234567890&Width=10&DIgits=1" "Font 1, 14&times;14 cells."
  card "Number=1234567890&Width=10&DIgits=2" "Font 2, 14&times;14 cells."
  card "Number=1234567890&Width=10&DIgits=3" "Font 3, the CJK numerals."
  card "Number=123&Width=3&Mode=1" "<code>Mode=1</code>: the index file's IF block picks font 3."
  echo "<h2>Colours and transparency</h2>"
  card "Number=2024&Width=4&Color=FFCC00,003366" "<code>Color</code>: foreground and background, RRGGBB each."
  card "Number=42&Width=3&DIgits=2&Color=C00000" "One colour: on white."
  card "Number=777&Width=3&DIgits=1&Transparent=0" "<code>Transparent=0</code>: the black field lets the page show through." pattern
  card "Number=31415&DIgits=2&Color=004000&Transparent=0" "Recoloured and transparent: dark green digits on the page." pattern
  echo "<h2>Size and position</h2>"
  card "Number=8&Width=1&Unit=24" "<code>Unit=24</code>: a taller cell shows the top of the next digit below."
  card "Number=8&Width=1&Offset=5" "<code>Offset=5</code>: each digit drawn 5 rows higher."
  card "RANdom=yes&Width=4" "<code>RANdom</code>: a random number each time, nothing counted."
  echo "<h2>Rolling digits</h2>"
  card "Location=/gallery/roll&Progress=on&DELay=600,50" "<code>Progress=on</code>: the digits that changed roll from the last count, as a GIF89a animation (its own counter line)."
  card "Location=/gallery/push&Progress=on&ANimation=S&DELay=600,50" "<code>ANimation=S</code>: the same roll as a server-push stream of whole pictures."
  card "Number=200&Progress=on&DELay=800,60&DIgits=1" "With <code>Number</code> the roll starts one below: 199 to 200, three digits at once."
  echo "<h2>Message pictures</h2>"
  card "Location=/gallery&Width=11" "A value out of range answers with a picture of the message (and counts nothing)." row
  card "Location=/gallery&Colour=red" "A word that is no tag." row
  card "DEBUG=Width" "<code>DEBUG</code>: the value of one setting after the index file's script."
  card "Help" "<code>Help</code>: every tag word." wide
  cat <<'EOF'
</section>
<aside><h2>The demo's index file</h2>
<pre id="index">loading ...</pre>
<p>Shown live (every 2 seconds) for the demo only: on a real site the index file stays outside the document root.</p>
</aside></main>
<script>
async function showIndex() {
  try {
    const answer = await fetch('/demo-index/kuv.idx', {cache: 'no-store'});
    document.getElementById('index').textContent = await answer.text();
  } catch (e) {}
}
showIndex();
setInterval(showIndex, 2000);
</script>
</body></html>
EOF
} >"$site/htdocs/index.html"

user_lines=""
if [ "$(id -u)" -eq 0 ]; then
  # Run as root, lighttpd becomes www-data, who must be able to rewrite the
  # index file (only the file: the program never creates one).
  user=www-data
  id "$user" >/dev/null 2>&1 || user=nobody
  chown "$user" "$site/kuv_index/kuv.idx" "$site/run"
  user_lines="server.username = \"$user\"
server.groupname = \"$(id -gn "$user")\""
fi

cat >"$site/run/lighttpd.conf" <<EOF
server.document-root = "$site/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$site/run/error.log"
$user_lines
server.modules += ("mod_alias", "mod_cgi")
# A server-push counter must go out part by part, not when it is complete.
server.stream-response-body = 2
index-file.names = ("index.html")
alias.url = ("/cgi-bin/" => "$site/cgi-bin/",
             "/demo-index/" => "$site/kuv_index/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
mimetype.assign = (".html" => "text/html; charset=utf-8", ".idx" => "text/plain; charset=utf-8",
                   ".gif" => "image/gif", ".png" => "image/png")
EOF

"$lighttpd" -D -f "$site/run/lighttpd.conf" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$site/run/error.log" >&2 || true; exit 1; }
  sleep 0.1
done

url="http://127.0.0.1:$port/"
if [ -z "$shots" ]; then
  echo
  echo "The demo runs at $url  (Ctrl-C stops it)"
  echo "Its site is $site (removed when the demo stops)"
  wait "$server_pid"
  exit 0
fi

# --- the pictures of the docs -----------------------------------------------

screenshot="$repo/build/kuv_screenshot"
[ -x "$screenshot" ] || { echo "$screenshot is missing: run bash tests/run_all.sh first" >&2; exit 1; }
mkdir -p "$shots"
# The gallery as a browser shows it once the rolls have ended.
"$screenshot" "$url" "$shots/demo-gallery.png" 1280 0 4000
# Single pictures, enlarged three times, for the reference pages.
picture() {
  local name=$1 query=$2
  curl -sS -o "$site/run/$name.gif" "${url}cgi-bin/kuv.cgi?$query"
  convert "$site/run/$name.gif" -coalesce -delete 0--2 -scale 300% "$shots/$name.png"
}
picture fonts-0 "Number=1234567890&Width=10&DIgits=0"
picture fonts-1 "Number=1234567890&Width=10&DIgits=1"
picture fonts-2 "Number=1234567890&Width=10&DIgits=2"
picture fonts-3 "Number=1234567890&Width=10&DIgits=3"
picture colour "Number=2024&Width=4&Color=FFCC00,003366"
picture message-width "Location=/gallery&Width=11"
picture message-unknown "Location=/gallery&Colour=red"
picture message-location "Width=4"
picture message-debug "DEBUG=Width"
picture help "Help"
echo "Pictures written to $shots"
