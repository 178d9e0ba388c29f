#!/bin/bash
# install.md's lines that start and stop fcgiwrap without systemd, run as
# written (in a scratch directory in place of /run/fcgiwrap): the start
# gives fcgiwrap and its four -c children a process group of their own, the
# stop line ends all five, and a second start on the socket left behind
# works.
#
#   bash tests/fcgiwrap_docs_test.sh SOURCE-DIR
# Exit status 77 (skipped) when fcgiwrap is missing outside CI.
set -uo pipefail
install_md=$(realpath "$1")/docs/install.md
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v fcgiwrap >/dev/null && [ ! -x /usr/sbin/fcgiwrap ]; then
  [ -n "${CI:-}${KUV_REQUIRE_SERVERS:-}" ] && fail "fcgiwrap is not installed"
  echo "skipped: fcgiwrap is not installed (tests/run_all.sh installs what the tests need)"
  exit 77
fi
PATH=$PATH:/usr/sbin

start=$(grep -m 1 '^    sudo -u www-data setsid .*fcgiwrap -c 4' "$install_md" | sed 's/^    //')
stop=$(grep -m 1 '^    sudo kill .*fcgiwrap.pid' "$install_md" | sed 's/^    //')
[ -n "$start" ] || fail "install.md has no line that starts fcgiwrap with setsid"
[ -n "$stop" ] || fail "install.md has no line that stops fcgiwrap"

scratch=$(mktemp -d /tmp/kuv-fcgiwrap-test.XXXXXX)
group=""
# Whatever happens, the group this test started goes, by its number.
trap '[ -n "$group" ] && kill -KILL -- -"$group" 2>/dev/null; rm -rf "$scratch"' EXIT
# As root the server's user runs it through runuser, as install.md says
# for a root shell without sudo; otherwise the test's own user does, and
# stops it without sudo.
as_server=""
if [ "$(id -u)" -eq 0 ] && id www-data >/dev/null 2>&1; then
  chown www-data "$scratch"
  as_server="runuser -u www-data --"
fi
start=${start//\/run\/fcgiwrap/$scratch}
stop=${stop//\/run\/fcgiwrap/$scratch}
start=${start/#sudo -u www-data/$as_server}
stop=${stop#sudo }
start=${start% &}

living() { # the processes of group $1 that have not ended
  ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/' | wc -l
}

for round in first second; do
  rm -f "$scratch/fcgiwrap.pid"
  eval "$start" >"$scratch/start.log" 2>&1 &
  for _ in $(seq 100); do
    [ -s "$scratch/fcgiwrap.pid" ] && [ -S "$scratch/fcgiwrap.socket" ] &&
      [ "$(living "$(cat "$scratch/fcgiwrap.pid")")" -ge 5 ] && break
    sleep 0.05
  done
  group=$(cat "$scratch/fcgiwrap.pid" 2>/dev/null)
  [ -n "$group" ] || fail "$round start wrote no pid file: $(cat "$scratch/start.log")"
  [ "$(living "$group")" -eq 5 ] ||
    fail "$round start: $(living "$group") processes in the group, not fcgiwrap and four children: $(cat "$scratch/start.log")"
  eval "$stop" || fail "'$stop' failed"
  for _ in $(seq 100); do
    [ "$(living "$group")" -eq 0 ] && break
    sleep 0.05
  done
  [ "$(living "$group")" -eq 0 ] || fail "$round stop left $(living "$group") processes of fcgiwrap running"
  group=""
  wait
done
echo "ok"
