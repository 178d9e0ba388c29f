#!/bin/bash
# What the site owner's docs claim about the program, checked with
# kuv-check against the files the docs show:
# - every "$ kuv-check ..." example of docs/kuv-check.md prints what the
#   page says, run on the index files the page defines;
# - the <img> sizes of install.md and pages.md are the sample's picture;
# - the sample leaves visits from this machine and the private IPv4 and
#   local IPv6 networks uncounted, and its "Trying the look" block, once uncommented,
#   gives the owner's address level 0 and nobody else;
# - query.md's image counts of a roll;
# - kuv-check.1 names the options of kuv-check --help;
# - install.md's FastCGI setup names the socket, the command and the rights
#   of the package's systemd units.
#
#   bash tests/docs_test.sh KUV-CHECK SOURCE-DIR
set -uo pipefail
check=$(realpath "$1")
docs=$(realpath "$2")/docs
scratch=$(mktemp -d /tmp/kuv-docs-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- kuv-check.md's examples ------------------------------------------------
#
# An indented block right after a paragraph that ends in "`NAME.idx`:" is
# that file; an indented block that starts with "$ kuv-check" is an example:
# the command, then its output, where a line "..." stands for any lines.
pages=$scratch/pages
mkdir "$pages"
awk -v out="$pages" '
  function flush() {
    if (kind == "file") { printf "%s", body > (out "/" name); close(out "/" name) }
    if (kind == "example") { n++; printf "%s", body > (out "/example." n); close(out "/example." n) }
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
setting() { # ADDRESS QUERY NAME: the setting as kuv-check prints it
  "$check" --addr "$1" "$sample" "$2" | sed -n "s/^  $3: //p"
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

# At level 1 a query's look is dropped; the owner's block, uncommented,
# lets the owner's address (and only that one) choose it.
[ "$(setting 192.0.2.10 'Location=/test&Width=8' WIDTH)" = 6 ] || fail "sample.idx: Width passes level 1"
owner=$(grep -A1 -x ';=IF=ADDRess' "$sample" | tail -n 1 | sed 's/^;//')
[ -n "$owner" ] || fail "sample.idx: no commented IF=ADDRess block"
awk '/^;=IF=ADDRess$/ { on = 1 } on { sub(/^;/, "") } /^=ENDIF$/ { on = 0 } { print }' \
  "$docs/sample.idx" >"$sample"
[ "$(setting "$owner" 'Location=/test&Width=8' WIDTH)" = 8 ] || fail "sample.idx: the owner's block does not open level 0"
[ "$(setting 203.0.113.5 'Location=/test&Width=8' WIDTH)" = 6 ] || fail "sample.idx: the owner's block opens level 0 to others"
[ "$("$check" --addr "$owner" "$sample" 'Number=200&Progress=on&DELay=600,50' | sed -n 's/^  picture: //p')" \
  = "GIF89a roll of 18 images, 96 x 16" ] || fail "sample.idx: the owner's Number roll does not roll"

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
