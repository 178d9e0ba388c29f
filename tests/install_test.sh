#!/bin/bash
# cmake --install: kuv.cgi lands in the CGI directory under the prefix, the
# docs and the sample index file in the doc directory, DESTDIR in front of
# it all; and the installed program counts with the sample as its index
# file, laid out as the sample's own comments say.
#
#   bash tests/install_test.sh BUILD-DIR
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/kuv-install-test.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest/root" cmake --install "$build" --prefix /usr >/dev/null
cgi="$dest/root/usr/lib/cgi-bin/kuv.cgi"
docs="$dest/root/usr/share/doc/kuv"
[ -x "$cgi" ] || fail "no executable $cgi"
for doc in README.md sample.idx install.md index-file.md query.md messages.md pages.md privacy.md; do
  [ -s "$docs/$doc" ] || fail "no $docs/$doc"
done
ls "$docs"/images/*.png >/dev/null 2>&1 || fail "no pictures in $docs/images"

cmake --install "$build" --prefix "$dest/opt" >/dev/null
[ -x "$dest/opt/lib/cgi-bin/kuv.cgi" ] || fail "--prefix not honoured"

# The sample's place: kuv_index/kuv.idx beside the CGI directory.
mkdir "$dest/root/usr/lib/kuv_index"
cp "$docs/sample.idx" "$dest/root/usr/lib/kuv_index/kuv.idx"
(cd "$dest/root/usr/lib/cgi-bin" &&
  env -i REQUEST_METHOD=GET QUERY_STRING=Location=/index.html REMOTE_ADDR=203.0.113.5 ./kuv.cgi >"$dest/answer")
answer=$(head -c 24 "$dest/answer")
[ "$answer" = "Content-type: image/gif" ] || fail "the installed program answered: $answer"
tail -n 1 "$dest/root/usr/lib/kuv_index/kuv.idx" | grep -qx "0000000001 /index.html" ||
  fail "the sample index file did not count the hit"
echo "ok"
