#!/bin/bash
# What the site owner's docs claim about the program, checked with
# kuv-check against the files the docs show:
# - every "$ kuv-check ..." example of docs/kuv-check.md prints what the
#   page says, run on the index files the page defines;
# - the <img> sizes of install.md and pages.md are the sample's picture;
# - the sample leaves visits from this machine and the private IPv4 and
#   local IPv6 networks uncounted, and robots and prefetches by the headers
#   they really send, but counts browsers; its "Trying the look" block, once uncommented,
#   gives the owner's address level 0 and nobody else, and the roll it
#   suggests rolls from the owner's own machine (where nothing is counted);
# - query.md's image counts of a roll;
# - messages.md's drawn example is cut and sized as the real picture;
# - kuv-check.1 names the options of kuv-check --help;
# - privacy.md's cookie is the one a real answer of kuv.cgi sets, and a hit
#   leaves nothing of the visitor in the index file;
# - install.md's FastCGI setup names the socket, the command and the rights
#   of the package's systemd units.
#
#   bash tests/docs_test.sh KUV-CHECK SOURCE-DIR KUV-CGI
set -uo pipefail
check=$(realpath "$1")
docs=$(realpath "$2")/docs
cgi=$(realpath "$3")
scratch=$(mktemp -d /tmp/kuv-docs-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- kuv-check.md's examples ------------------------------------------------
#
# An indented block right after a paragraph that ends in "`NAME.idx`:" is
# that file; an indented block that starts with "$ kuv-check" is an example:
# the command, then its output, where a line "..." stands for any lines. The
# examples run in the order of the page, where a later one may read what an
# earlier one wrote.
pages=$scratch/pages
mkdir "$pages"
awk -v out="$pages" '
  function flush() {
    if (kind == "file") { printf "%s", body > (out "/" name); close(out "/" name) }
    if (kind == "example") { n++; file = sprintf("%s/example.%03d", out, n); printf "%s", body > file; close(file) }
    kind = ""; body = ""
  }
  /^    / {
    line = substr($0, 5)
    if (kind == "" && line ~ /^\$ kuv-check /) kind = "example"
    else if (kind == "" && pending != "") { kind = "file"; name = pending }
    if (kind != "") body = body line "\n"
    pending = ""
    next
  }
  { flush() }
  /`[a-z-]+\.idx`:$/ { match($0, /`[a-z-]+\.idx`:$/); pending = substr($0, RSTART + 1, RLENGTH - 3); next }
  /^$/ { next }
  { pending = "" }
  END { flush() }
' "$docs/kuv-check.md"
[ -f "$pages/site.idx" ] || fail "kuv-check.md defines no site.idx"

# Whether the output ($1) is what the page shows ($2), "..." lines matching
# any run of lines.
matches() {
  local -a actual expected
  mapfile -t actual <"$1"
  mapfile -t expected <"$2"
  local a=0 e=0 skipping=0
  while [ $e -lt ${#expected[@]} ]; do
    if [ "${expected[$e]}" = "..." ] || [ "${expected[$e]}" = "  ..." ]; then
      skipping=1; e=$((e + 1)); continue
    fi
    while [ $a -lt ${#actual[@]} ] && [ "${actual[$a]}" != "${expected[$e]}" ]; do
      [ $skipping -eq 1 ] || return 1
      a=$((a + 1))
    done
    [ $a -lt ${#actual[@]} ] || return 1
    skipping=0; a=$((a + 1)); e=$((e + 1))
  done
  [ $skipping -eq 1 ] || [ $a -eq ${#actual[@]} ]
}

examples=0
for example in "$pages"/example.*; do
  [ -f "$example" ] || continue
  examples=$((examples + 1))
  command=$(head -n 1 "$example")
  tail -n +2 "$example" >"$scratch/expected"
  # The page's own command line, with its quoting, run on the page's files.
  (cd "$pages" && eval "\"$check\" ${command#\$ kuv-check }") >"$scratch/actual" 2>&1
  if ! matches "$scratch/actual" "$scratch/expected"; then
    fail "kuv-check.md: '$command' prints:"
    sed 's/^/    /' "$scratch/actual" >&2
  fi
done
[ $examples -ge 4 ] || fail "only $examples examples found in kuv-check.md"

# kuv-check's manual page names the options that its --help names.
help_options=$("$check" --help | grep -o '^  --[a-z-]*' | sed 's/^  //' | sort)
manual_options=$(grep -o '^\.BI\? \\-\\-[a-z\\-]*' "$docs/kuv-check.1" | sed 's/^\.BI\? //; s/\\//g' | sort)
[ -n "$help_options" ] && [ "$help_options" = "$manual_options" ] ||
  fail "kuv-check.1 names the options '$(echo $manual_options)', --help '$(echo $help_options)'"

# --- the sample index file ---------------------------------------------------

sample=$scratch/kuv.idx
cp "$docs/sample.idx" "$sample"
setting() { # ADDRESS QUERY NAME [OPTION]...: the setting as kuv-check prints it
  "$check" --addr "$1" "${@:4}" "$sample" "$2" | sed -n "s/^  $3: //p"
}

# The <img> lines of the docs give the sample's picture its size.
for page in install.md pages.md; do
  img=$(grep -m 1 -o '<img src="/cgi-bin/kuv.cgi?[^"]*" alt="[^"]*" width="[0-9]*" height="[0-9]*">' "$docs/$page")
  [ -n "$img" ] || { fail "$page: no <img> line"; continue; }
  query=$(sed 's/.*kuv.cgi?\([^"]*\)".*/\1/; s/&amp;/\&/g' <<<"$img")
  size=$(sed 's/.*width="\([0-9]*\)" height="\([0-9]*\)".*/\1 x \2/' <<<"$img")
  picture=$("$check" --addr 203.0.113.5 "$sample" "$query" | sed -n 's/^  picture: .*, //p')
  [ "$picture" = "$size" ] || fail "$page: <img> of $size for a picture of $picture"
done

# Visits from this machine and the private IPv4 and local IPv6 networks are
# shown, not counted; the rest of the world is counted.
rows=(
  "127.0.0.1 0" "10.1.2.3 0" "192.168.1.5 0" "172.16.0.1 0" "172.31.255.255 0"
  "172.15.255.255 1" "172.32.0.1 1" "203.0.113.5 1"
  "::1 0" "fe80::1 0" "fd12:3456::7 0" "::ffff:10.1.2.3 0" "2001:db8::1 1" "::ffff:203.0.113.5 1"
)
for row in "${rows[@]}"; do
  read -r address increment <<<"$row"
  got=$(setting "$address" 'Location=/test' INCREMENT)
  [ "$got" = "$increment" ] || fail "sample.idx: a visit from $address gets INCREMENT $got, not $increment"
done

# Robots and prefetches are shown the count, not counted, by the names
# they really send; browsers are counted, also one that sends no name.
agents=(
  "0|Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"
  "0|Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"
  "0|facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)"
  "0|Twitterbot/1.0"
  "0|Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)"
  "0|Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)"
  "0|Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)"
  "0|Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)"
  "0|Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)"
  "0|WhatsApp/2.23.20.0"
  "0|curl/7.88.1"
  "0|Wget/1.21.3"
  "1|Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
  "1|Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
  "1|Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1"
  "1|Mozilla/5.0 (Linux; Android 10; CUBOT X30) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.210 Mobile Safari/537.36"
)
for row in "${agents[@]}"; do
  got=$("$check" --addr 203.0.113.5 --agent "${row#*|}" "$sample" 'Location=/test' | sed -n 's/^  INCREMENT: //p')
  [ "$got" = "${row%%|*}" ] || fail "sample.idx: '${row#*|}' gets INCREMENT $got, not ${row%%|*}"
done
firefox="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
for header in HTTP_SEC_PURPOSE=prefetch 'HTTP_SEC_PURPOSE=prefetch;prerender' HTTP_PURPOSE=prefetch; do
  got=$(setting 203.0.113.5 'Location=/test' INCREMENT --agent "$firefox" --env "$header")
  [ "$got" = 0 ] || fail "sample.idx: a prefetch ($header) gets INCREMENT $got"
done

# At level 1 a query's look is dropped; the owner's block, uncommented,
# lets the owner's address (and only that one) choose it.
[ "$(setting 192.0.2.10 'Location=/test&Width=8' WIDTH)" = 6 ] || fail "sample.idx: Width passes level 1"
owner=$(grep -A1 -x ';=IF=ADDRess' "$sample" | tail -n 1 | sed 's/^;//')
[ -n "$owner" ] || fail "sample.idx: no commented IF=ADDRess block"
awk '/^;=IF=ADDRess$/ { on = 1 } on { sub(/^;/, "") } /^=ENDIF$/ { on = 0 } { print }' \
  "$docs/sample.idx" >"$sample"
[ "$(setting "$owner" 'Location=/test&Width=8' WIDTH)" = 8 ] || fail "sample.idx: the owner's block does not open level 0"
[ "$(setting 203.0.113.5 'Location=/test&Width=8' WIDTH)" = 6 ] || fail "sample.idx: the owner's block opens level 0 to others"
# The roll the block suggests, tried from this machine, where the sample's
# local-network section sets the increment to 0: it rolls and counts nothing.
roll=$(sed -n 's/^; \(Number=[^ ]*\)\.$/\1/p' "$docs/sample.idx")
[ -n "$roll" ] || fail "sample.idx: no roll to try"
sed -i "s/^$owner\$/127.0.0.1/" "$sample"
tried=$("$check" --addr 127.0.0.1 "$sample" "$roll")
grep -qx '  picture: GIF89a roll of 18 images, 96 x 16' <<<"$tried" ||
  fail "sample.idx: '$roll' from the owner's own machine does not roll: $(grep picture: <<<"$tried")"
grep -q '^  number: 200 (set by NUMBER; the count is not read)$' <<<"$tried" ||
  fail "sample.idx: '$roll' counts"
for page in query.md install.md; do
  tr '\n' ' ' <"$docs/$page" | grep -qF "$roll" ||
    fail "$page does not suggest the sample's roll $roll"
done

# --- query.md's rolls ----------------------------------------------------------

text=$(tr '\n' ' ' <"$docs/query.md")
font0=$(grep -o 'A font 0 roll is a GIF of [0-9]* images' <<<"$text" | grep -o '[0-9]* images' | grep -o '[0-9]*')
others=$(grep -o 'one in the other fonts *[0-9]*' <<<"$text" | grep -o '[0-9]*$')
printf '#!kuv.cgi\n=COUNTer\n' >"$scratch/level0.idx"
for row in "0 ${font0:-?}" "1 ${others:-?}" "2 ${others:-?}" "3 ${others:-?}"; do
  read -r font images <<<"$row"
  picture=$("$check" "$scratch/level0.idx" "Number=200&Progress=on&DIgits=$font" | sed -n 's/^  picture: //p')
  [[ "$picture" == "GIF89a roll of $images images,"* ]] || fail "query.md: font $font's roll of $images images is a $picture"
done

# --- messages.md's layout ----------------------------------------------------

# The rows of the example drawn in messages.md are the message kuv-check
# prints on one line, cut where the picture cuts it, and the picture has the
# size the page gives.
gif_size() { # FILE: "WIDTH x HEIGHT" from the GIF's screen descriptor
  od -An -tu1 -j6 -N4 "$1" | awk '{ printf "%d x %d\n", $1 + 256 * $2, $3 + 256 * $4 }'
}
mapfile -t drawn < <(awk '/is drawn as$/ { on = 1; next } on && /^      [^ ]/ { print substr($0, 7); next } on && NF { exit }' "$docs/messages.md")
drawn_size=$(tr '\n' ' ' <"$docs/messages.md" | grep -o 'is drawn as  .\{0,60\} pixels' | grep -o '[0-9]* × [0-9]*' | sed 's/×/x/')
shown=$("$check" --write-gif "$scratch/debug.gif" "$sample" 'DEBUG=Width')
joined=$(printf '%s' "${drawn[@]}")
[ ${#drawn[@]} -eq 2 ] && [ "$joined" = "$shown" ] ||
  fail "messages.md draws '${drawn[*]}' for DEBUG=Width, which kuv-check prints as '$shown'"
[ "${#drawn[0]}" -eq $(((${#shown} + 1) / 2)) ] || fail "messages.md cuts '$shown' after ${#drawn[0]} characters"
[ "$(gif_size "$scratch/debug.gif")" = "$drawn_size" ] ||
  fail "messages.md gives '$shown' ${drawn_size:-no size}; the picture is $(gif_size "$scratch/debug.gif")"

# --- privacy.md ---------------------------------------------------------------

site=$scratch/site
mkdir -p "$site/cgi-bin" "$site/kuv_index"
cp "$cgi" "$site/cgi-bin/kuv.cgi"
visitor_head() { # INDEX-FILE QUERY: the head of kuv.cgi's answer to a browser from outside
  cp "$1" "$site/kuv_index/kuv.idx"
  (cd "$site/cgi-bin" && env -i REQUEST_METHOD=GET QUERY_STRING="$2" REMOTE_ADDR=203.0.113.5 \
    HTTP_USER_AGENT="$firefox" HTTP_REFERER=http://example.org/page.html SCRIPT_NAME=/cgi-bin/kuv.cgi \
    ./kuv.cgi) | sed '/^$/q'
}
# The cookie of the longest REPEAT has privacy.md's form: its attributes
# as shown, Max-Age within the last minute of the longest lifetime given.
shown=$(grep -m 1 '^    Set-Cookie: ' "$docs/privacy.md" | sed 's/^    //')
longest=$(tr '\n' ' ' <"$docs/privacy.md" | grep -o 'at most [0-9]* seconds' | grep -o '[0-9]*')
shape=$(sed -E 's/kuv_[0-9a-f]{12}=[0-9a-f]{12}:[0-9]+/kuv_[0-9a-f]{12}=[0-9a-f]{12}:[0-9]+/; s/Max-Age=[0-9]+/Max-Age=[0-9]+/' <<<"$shown")
printf '#!kuv.cgi\n=REPEAT\n10080\n=COUNTer\n' >"$scratch/repeat.idx"
head=$(visitor_head "$scratch/repeat.idx" 'Location=/privacy')
set_cookie=$(grep '^Set-Cookie: ' <<<"$head")
[ -n "$shown" ] && [ -n "$longest" ] || fail "privacy.md shows no cookie or no longest lifetime"
grep -Eqx "$shape" <<<"$set_cookie" || fail "privacy.md shows '$shown'; the answer sets '$set_cookie'"
max_age=$(grep -o 'Max-Age=[0-9]*' <<<"$set_cookie" | grep -o '[0-9]*')
[ "${max_age:-0}" -le "${longest:-0}" ] && [ "${max_age:-0}" -gt $((${longest:-0} - 60)) ] ||
  fail "privacy.md gives the cookie at most ${longest:-?} s; REPEAT 10080 sets Max-Age=${max_age:-?}"
# Without REPEAT (the sample) no cookie; with it or not, the index file
# keeps the count and the location, nothing of the visitor or the cookie.
head=$(visitor_head "$docs/sample.idx" 'Location=/privacy')
grep -q '^Set-Cookie' <<<"$head" && fail "the sample's answer sets a cookie: $head"
grep -qx '0000000001 /privacy' "$site/kuv_index/kuv.idx" || fail "the sample did not count the visit"
grep -n -e '203\.0\.113' -e 'Firefox' -e 'example\.org/page' -e 'kuv_[0-9a-f]' "$site/kuv_index/kuv.idx" &&
  fail "the index file keeps something of the visitor"

# --- install.md's FastCGI setup and the package's units ---------------------

units=$(realpath "$2")/cmake/deb
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
socket=$(unit_value kuv-fastcgi.socket ListenStream)
command=$(unit_value kuv-fastcgi.service.in ExecStart | sed 's|@KUV_CGI@|/usr/lib/cgi-bin/kuv.cgi|')
install=$(tr '\n' ' ' <"$docs/install.md" | tr -s ' ')
for claim in "fastcgi_pass unix:$socket;" "SetHandler \"proxy:unix:$socket|fcgi://localhost\"" \
             "listens on the unix socket \`$socket\`" \
             "(mode $(unit_value kuv-fastcgi.socket SocketMode), group \`$(unit_value kuv-fastcgi.socket SocketGroup)\`" \
             "runs \`$command\` as \`$(unit_value kuv-fastcgi.service.in User)\`" \
             "read-only but for \`$(unit_value kuv-fastcgi.service.in ReadWritePaths | sed 's|@KUV_INDEX_DIR@|/usr/lib/kuv_index|')\`"; do
  [[ "$install" == *"$claim"* ]] || fail "install.md does not say: $claim"
done

[ $failures -eq 0 ] || exit 1
echo "ok: $examples examples of kuv-check.md"
