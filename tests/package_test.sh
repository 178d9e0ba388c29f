#!/bin/bash
# The Debian package as a site owner gets it: cpack -G DEB makes
# kuv_<version>_<arch>.deb with the files and control fields a site owner
# relies on; lintian finds no error in it; dpkg installs it into a scratch
# root, where its postinst sets up the index file from the sample for the
# web server's user alone (as docs/install.md does by hand), and lighttpd
# serves hits from the installed program; the FastCGI units are in it,
# disabled, and the service's command serves a FastCGI hit on a unix
# socket; removing the package leaves the index file alone.
#
#   bash tests/package_test.sh BUILD-DIR
# Exit status 77 (skipped) when a tool it needs is missing outside CI.
set -uo pipefail
build=$(realpath "$1")

scratch=$(mktemp -d /tmp/kuv-package-test.XXXXXX)
server_pid=""
workers_pid=""
cleanup() {
  local pid
  for pid in $server_pid $workers_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$scratch/error.log" ] && sed 's/^/  lighttpd: /' "$scratch/error.log" >&2
  exit 1
}

for tool in cpack dpkg dpkg-deb lintian lighttpd curl; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    [ -n "${CI:-}${KUV_REQUIRE_SERVERS:-}" ] && fail "$tool is not installed"
    echo "skipped: $tool is not installed (tests/run_all.sh installs what the tests need)"
    exit 77
  fi
done
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

# --- the package ------------------------------------------------------------

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
debs=("$scratch"/out/kuv_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single kuv_*_$arch.deb: $(ls "$scratch/out")"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "kuv_${version}_$arch.deb" ] || fail "file name $(basename "$deb") for version $version"

# Control fields: name, section, an email-addressed maintainer, a summary
# and a long description, and no relation to any other package.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kuv ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = web ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ "$(head -n 1 <<<"$description")" == *"counter"* ]] || fail "Description's summary: $description"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "no long description: $description"
for relation in Depends Pre-Depends Recommends Conflicts; do
  [ -z "$(field "$relation")" ] || fail "$relation: $(field "$relation")"
done

# The files: the programs, the docs, the sample, the licences; nothing
# else, and no index file but the sample among the docs.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$scratch/files"
for file in usr/lib/cgi-bin/kuv.cgi usr/bin/kuv-check usr/share/doc/kuv/README.md \
            usr/share/doc/kuv/copyright usr/share/doc/kuv/changelog.gz \
            usr/share/doc/kuv/sample.idx usr/share/doc/kuv/install.md \
            usr/share/doc/kuv/kuv-check.md usr/share/doc/kuv/query.md \
            usr/share/man/man1/kuv-check.1.gz usr/lib/systemd/system/kuv-fastcgi.socket \
            usr/lib/systemd/system/kuv-fastcgi.service; do
  grep -qx "$file" "$scratch/files" || fail "the package lacks $file"
done
stray=$(grep -v -e '^usr/lib/cgi-bin/kuv\.cgi$' -e '^usr/bin/kuv-check$' \
  -e '^usr/share/doc/kuv/' -e '^usr/share/man/man1/kuv-check\.1\.gz$' \
  -e '^usr/share/lintian/overrides/kuv$' -e '^usr/lib/systemd/system/kuv-fastcgi\.s[a-z]*$' \
  "$scratch/files")
[ -z "$stray" ] || fail "files outside the package's places: $stray"
idx=$(grep '\.idx$' "$scratch/files")
[ "$idx" = usr/share/doc/kuv/sample.idx ] || fail "index files in the package: $idx"
dpkg-deb -c "$deb" | grep -q kuv_index && fail "the package holds a kuv_index directory"

# The FastCGI units: installed disabled (no link in the package, no
# maintainer script that enables or starts them), the socket a unix socket
# for root and the web server's group alone, never a TCP port, and the
# service the installed program with its workers as the web server's user,
# free to write the index directory.
units=$scratch/units
mkdir "$units"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$units" ./usr/lib/systemd/system
dpkg-deb -e "$deb" "$scratch/control"
dpkg-deb -c "$deb" | grep -q -e '\.wants/' -e ' -> ' -e 'etc/systemd' && fail "the package enables a unit: $(dpkg-deb -c "$deb" | grep -e '\.wants/' -e ' -> ' -e 'etc/systemd')"
grep -l -e systemctl -e deb-systemd -e 'systemd/system' "$scratch"/control/*inst "$scratch"/control/*rm 2>/dev/null &&
  fail "a maintainer script enables or starts a unit"
unit_value() { # UNIT KEY: the key's values in the unit, one a line
  sed -n "s/^$2=//p" "$units/usr/lib/systemd/system/$1"
}
socket=kuv-fastcgi.socket service=kuv-fastcgi.service
[ "$(unit_value $socket ListenStream)" = /run/kuv/kuv.sock ] || fail "$socket listens on: $(unit_value $socket ListenStream)"
[ -z "$(unit_value $socket ListenDatagram)$(unit_value $socket ListenSequentialPacket)" ] || fail "$socket listens on more"
[ "$(unit_value $socket SocketMode)" = 0660 ] || fail "$socket SocketMode=$(unit_value $socket SocketMode)"
[ "$(unit_value $socket SocketGroup)" = www-data ] || fail "$socket SocketGroup=$(unit_value $socket SocketGroup)"
[ "$(unit_value $service StandardInput)" = socket ] || fail "$service StandardInput=$(unit_value $service StandardInput)"
[ "$(unit_value $service User)" = www-data ] || fail "$service User=$(unit_value $service User)"
read -r exec_program exec_arguments <<<"$(unit_value $service ExecStart)"
[ "$exec_program" = /usr/lib/cgi-bin/kuv.cgi ] && [[ $exec_arguments =~ ^--workers\ [1-9][0-9]*$ ]] ||
  fail "$service ExecStart=$(unit_value $service ExecStart)"
unit_value $service ReadWritePaths | grep -qx /usr/lib/kuv_index || fail "$service cannot write /usr/lib/kuv_index"
# systemd's own check of both units, the program's path in the scratch
# tree (systemd-analyze wants it to exist).
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/|ExecStart=$units/usr/|" "$units/usr/lib/systemd/system/$service" >"$units/$service"
  cp "$units/usr/lib/systemd/system/$socket" "$units/$socket"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$units" ./usr/lib/cgi-bin/kuv.cgi
  (cd "$units" && systemd-analyze verify "./$socket" "./$service") >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify finds fault with the units"; }
fi

# No errors from lintian (its overrides name what is meant so).
lintian --allow-root "$deb" >"$scratch/lintian.log" 2>&1
grep -E '^[EW]: ' "$scratch/lintian.log" | sed 's/^/  lintian: /'
grep -q '^E: ' "$scratch/lintian.log" && fail "lintian reports errors"

# --- installed into a scratch root --------------------------------------------

root=$scratch/root
# The scratch root has no shell of its own: the postinst runs outside it,
# with DPKG_ROOT naming it.
install_package() {
  dpkg --root="$root" --force-script-chrootless -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
}
chmod 755 "$scratch"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  install_package
else
  dpkg -x "$deb" "$root" || fail "dpkg -x failed"
fi
[ -x "$root/usr/lib/cgi-bin/kuv.cgi" ] || fail "no $root/usr/lib/cgi-bin/kuv.cgi"
# The same version in the help listing as in the package.
help=$("$root/usr/bin/kuv-check" "$root/usr/share/doc/kuv/sample.idx" 'Help')
[[ "$help" == "kuv.cgi V$version: ADDRess "* ]] || fail "kuv-check's help for package version $version: $help"
# Every document the installed README.md links to is installed beside it.
for link in $(grep -o '](\([^)#:]*\))' "$root/usr/share/doc/kuv/README.md" | sed 's/^](//; s/)$//'); do
  [ -e "$root/usr/share/doc/kuv/$link" ] || fail "README.md links to $link, which is not installed"
done

# The index files: the sample as kuv.idx, for the web server's user alone
# (anyone who can open it can lock it and stop the count), made by the
# postinst or else as install.md makes it; and one that counts every
# visitor (the sample counts none from 127.x).
user=""
if [ "$(id -u)" -eq 0 ]; then
  user=www-data
  id "$user" >/dev/null 2>&1 || user=nobody
fi
index_dir=$root/usr/lib/kuv_index
mode_of() { stat -c '%a %U' "$1"; }
if [ "$user" = www-data ]; then
  [ "$(mode_of "$index_dir")" = "700 www-data" ] || fail "the postinst's $index_dir: $(mode_of "$index_dir")"
  [ "$(mode_of "$index_dir/kuv.idx")" = "600 www-data" ] ||
    fail "the postinst's kuv.idx: $(mode_of "$index_dir/kuv.idx")"
  cmp -s "$root/usr/share/doc/kuv/sample.idx" "$index_dir/kuv.idx" || fail "the postinst's kuv.idx is not the sample"
  # Installed again, the package leaves the owner's directory and file alone.
  chmod 750 "$index_dir"
  echo "0000000041 /kept" >>"$index_dir/kuv.idx"
  cp "$index_dir/kuv.idx" "$scratch/kuv.idx.kept"
  install_package
  [ "$(mode_of "$index_dir")" = "750 www-data" ] || fail "a second install changed $index_dir: $(mode_of "$index_dir")"
  cmp -s "$scratch/kuv.idx.kept" "$index_dir/kuv.idx" || fail "a second install changed kuv.idx"
  cp "$root/usr/share/doc/kuv/sample.idx" "$index_dir/kuv.idx"
else
  install -d -m 0700 ${user:+-o "$user"} "$index_dir"
  install -m 0600 ${user:+-o "$user"} "$root/usr/share/doc/kuv/sample.idx" "$index_dir/kuv.idx"
fi
printf '#!kuv.cgi every visitor\n=COUNTer\n' >"$index_dir/all.idx"
chmod 600 "$index_dir/all.idx"
[ -n "$user" ] && chown "$user" "$index_dir/all.idx"
cp "$index_dir/kuv.idx" "$scratch/kuv.idx.before"
# install.md's last check, as the server's user: the file is writable.
if [ -n "$user" ]; then
  runuser -u "$user" -- "$root/usr/bin/kuv-check" --addr 203.0.113.5 \
    "$root/usr/lib/kuv_index/kuv.idx" 'Location=/test' >"$scratch/check.log" 2>&1 ||
    { cat "$scratch/check.log" >&2; fail "kuv-check as $user on the installed index file"; }
  # The script check finds the file closed to others.
  runuser -u "$user" -- "$root/usr/bin/kuv-check" "$index_dir/kuv.idx" >"$scratch/check.log" 2>&1 ||
    { cat "$scratch/check.log" >&2; fail "kuv-check's script check as $user"; }
  grep -q '^warning:' "$scratch/check.log" && fail "kuv-check warns: $(grep '^warning:' "$scratch/check.log")"
fi

# --- served by lighttpd -----------------------------------------------------

. "$(dirname "$0")/free_port.sh"
port=$(free_port) || fail "no free port"
mkdir "$scratch/htdocs"
{
  echo "server.document-root = \"$scratch/htdocs\""
  echo "server.bind = \"127.0.0.1\""
  echo "server.port = $port"
  echo "server.errorlog = \"$scratch/error.log\""
  [ -n "$user" ] && echo "server.username = \"$user\"" && echo "server.groupname = \"$(id -gn "$user")\""
  echo 'server.modules += ("mod_alias", "mod_cgi")'
  echo "alias.url = (\"/cgi-bin/\" => \"$root/usr/lib/cgi-bin/\")"
  echo '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }'
} >"$scratch/lighttpd.conf"
touch "$scratch/error.log"
[ -n "$user" ] && chown "$user" "$scratch/error.log"
"$lighttpd" -D -f "$scratch/lighttpd.conf" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "lighttpd did not start"
  sleep 0.1
done

base="http://127.0.0.1:$port/cgi-bin/kuv.cgi"
hit() { # QUERY: the answer's content type; its body in $scratch/answer
  curl -sS --max-time 30 -o "$scratch/answer" -w '%{content_type}' "$base?$1"
}
type=$(hit 'INDex=all.idx&Location=/test') || fail "no answer"
[ "$type" = image/gif ] || fail "the counter answered with $type"
[ "$(head -c 4 "$scratch/answer")" = GIF8 ] || fail "the counter's answer is no GIF"
grep -qx '0000000001 /test' "$root/usr/lib/kuv_index/all.idx" || fail "the hit was not counted"
# The sample's ADDRess section: a visit from this machine is shown, not counted.
type=$(hit 'Location=/test') || fail "no answer"
[ "$type" = image/gif ] || fail "the sample's counter answered with $type"
cmp -s "$scratch/kuv.idx.before" "$root/usr/lib/kuv_index/kuv.idx" ||
  fail "the sample counted a visit from 127.0.0.1"

# --- served over FastCGI -----------------------------------------------------

# The service's command as systemd runs it: the socket as standard input,
# the CGI directory as working directory, the web server's user. cgi-fcgi
# is the web server, with the variables of a request under lighttpd.
fastcgi_hit() { # QUERY
  env -i REQUEST_METHOD=GET QUERY_STRING="$1" REMOTE_ADDR=127.0.0.1 SCRIPT_NAME=/cgi-bin/kuv.cgi \
    SCRIPT_FILENAME="$root/usr/lib/cgi-bin/kuv.cgi" SERVER_PROTOCOL=HTTP/1.1 \
    timeout 30 cgi-fcgi -bind -connect "$scratch/kuv.sock" >"$scratch/answer" 2>"$scratch/cgi-fcgi.log"
}
serve_fastcgi() {
  (cd "$root/usr/lib/cgi-bin" &&
    exec spawn-fcgi -n ${user:+-u "$user" -U "$user"} -M 0600 -s "$scratch/kuv.sock" -- \
      "$root$exec_program" $exec_arguments) >"$scratch/workers.log" 2>&1 &
  workers_pid=$!
  for _ in $(seq 100); do [ -S "$scratch/kuv.sock" ] && break; sleep 0.05; done
  fastcgi_hit 'INDex=all.idx&Location=/fcgi' ||
    { cat "$scratch/cgi-fcgi.log" "$scratch/workers.log" >&2; fail "no FastCGI answer"; }
  [ "$(head -c 24 "$scratch/answer")" = "Content-type: image/gif" ] ||
    fail "the FastCGI answer: $(head -c 100 "$scratch/answer" | tr -c '[:print:]' .)"
  fastcgi_hit 'INDex=all.idx&Location=/fcgi' || fail "no second FastCGI answer"
  grep -qx '0000000002 /fcgi' "$index_dir/all.idx" ||
    fail "two FastCGI hits counted as: $(grep -a ' /fcgi$' "$index_dir/all.idx")"
  kill "$workers_pid"
  wait "$workers_pid" 2>/dev/null
  workers_pid=""
}
if command -v spawn-fcgi >/dev/null && command -v cgi-fcgi >/dev/null; then
  serve_fastcgi
elif [ -n "${CI:-}${KUV_REQUIRE_SERVERS:-}" ]; then
  fail "spawn-fcgi or cgi-fcgi is not installed"
else
  echo "the FastCGI hits skipped: spawn-fcgi or cgi-fcgi is not installed"
fi

# --- removed ----------------------------------------------------------------

if [ "$(id -u)" -eq 0 ]; then
  echo "hand-written" >>"$root/usr/lib/kuv_index/kuv.idx"
  cp "$root/usr/lib/kuv_index/kuv.idx" "$scratch/kuv.idx.before"
  dpkg --root="$root" --purge kuv >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge failed"; }
  [ ! -e "$root/usr/lib/cgi-bin/kuv.cgi" ] || fail "the purge left kuv.cgi"
  cmp -s "$scratch/kuv.idx.before" "$root/usr/lib/kuv_index/kuv.idx" ||
    fail "the purge touched the index file"
fi
echo "ok: $(basename "$deb")"
