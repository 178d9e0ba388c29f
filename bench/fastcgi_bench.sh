#!/bin/bash
# What FastCGI buys: requests per second under a real server with wrk
# (keep-alive), for one location of a 10-line index file, in interleaved
# rounds (each round runs every row once, in a turning order), the count
# checked after every run against the server's access log. The rows:
#
#   cgi-floor   bench/floor.c as a CGI program: the fixed counter answer
#               from a process per hit (under nginx through fcgiwrap)
#   kuv-cgi     kuv.cgi as a CGI program (under nginx through fcgiwrap)
#   fcgi-floor  bench/fastcgi_floor.c: the same fixed answer from W
#               long-lived FastCGI processes; the row the others are
#               measured against
#   kuv-fcgi    kuv.cgi --workers W on a FastCGI socket
#   php-fpm     bench/php_counter.php (flock, scan, rewrite, GD imagestring,
#               imagegif) under php-fpm, a static pool of W, opcache on
#
# The servers: lighttpd (mod_cgi, mod_fastcgi on unix sockets, one thread)
# and nginx (4 worker processes, fastcgi_pass on unix sockets), at 1, 8, 32
# and 128 connections. The FastCGI programs are started once, by spawn-fcgi
# (-n, so that its pid is theirs) and php-fpm -F; each run meets a server
# just started. At 32 connections the CPU time of the server and of each
# program's processes (utime + stime from /proc/PID/stat) is summed over
# the run, per request.
#
# Usage: bench/fastcgi_bench.sh [build directory]
#   KUV_BENCH_ROUNDS (default 3) rounds, KUV_BENCH_SECONDS (default 2) the
#   length of one wrk run, KUV_BENCH_WORKERS (default 8) W,
#   KUV_BENCH_SERVERS (default "lighttpd nginx"), KUV_BENCH_CONNECTIONS
#   (default "1 8 32 128"). Needs gcc with static glibc, lighttpd, nginx,
#   spawn-fcgi, php-fpm with php-gd, wrk, curl; fcgiwrap for the CGI rows
#   under nginx (left out without it). Run as root, everything but wrk runs
#   as www-data, as on a server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/index_file.sh
build=$(realpath "${1:-build}")
rounds=${KUV_BENCH_ROUNDS:-3}
seconds=${KUV_BENCH_SECONDS:-2}
workers=${KUV_BENCH_WORKERS:-8}
servers=(${KUV_BENCH_SERVERS:-lighttpd nginx})
concurrency=(${KUV_BENCH_CONNECTIONS:-1 8 32 128})
cmake --build "$build" --target kuv.cgi kuv_hit_runner >/dev/null

site=$(mktemp -d /tmp/kuv-fastcgi-bench-XXXXXX)
chmod 755 "$site"
server_pid=
backend_pids=()
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  local pid
  # fcgiwrap's children outlive it: each backend's children are stopped too.
  for pid in "${backend_pids[@]}"; do kill "$pid" $(ps -o pid= --ppid "$pid") 2>/dev/null || true; done
  for pid in "${backend_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$site"
}
trap cleanup EXIT
user=$(id -un)
[ "$(id -u)" -eq 0 ] && user=www-data
as_user() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi; }
mkdir -p "$site/cgi-bin" "$site/fcgi" "$site/kuv_index" "$site/run" "$site/nginx-tmp"
index=$site/kuv_index/kuv.idx

# The site of process_bench.sh, the PHP counter's file beside it.
small_site_index "$site/kuv_index/php.cnt"

# The floors answer with kuv.cgi's own answer for this site.
cp "$build/kuv.cgi" "$site/cgi-bin/kuv.cgi"
"$build/kuv_hit_runner" -d "$site/cgi-bin" -n 1 -o "$site/answer" -e REQUEST_METHOD=GET -e QUERY_STRING= \
  -e REMOTE_ADDR=10.1.2.3 -- "$site/cgi-bin/kuv.cgi" >/dev/null
od -An -v -tu1 "$site/answer" | tr -s ' \n' ',' | sed 's/^,//' >"$site/answer.inc"
gcc -O2 -static -DANSWER="\"$site/answer.inc\"" bench/floor.c -o "$site/cgi-bin/floor"
gcc -O2 -static -Wall -DANSWER="\"$site/answer.inc\"" bench/fastcgi_floor.c -o "$site/fcgi/floor"
cp bench/php_counter.php "$site/fcgi/counter.php"
[ "$(id -u)" -eq 0 ] && chown -R "$user" "$site/kuv_index" "$site/run" "$site/nginx-tmp"

echo "kuv.cgi: $build/kuv.cgi ($(git log -1 --format='%h %s' | cut -c1-60))"
echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); W = $workers"
# The servers and the programs on one set of CPUs, wrk on another.
server_cpus=() client_cpus=()
cpus=$(nproc)
if command -v taskset >/dev/null && [ "$cpus" -ge 8 ]; then
  server_cpus=(taskset -c "0-$((cpus - 4))") client_cpus=(taskset -c "$((cpus - 3))-$((cpus - 1))")
fi

# --- the FastCGI programs, started once ---------------------------------------

# spawn SOCKET-NAME PROGRAM...: the program on a unix socket of spawn-fcgi's,
# in the directory of the CGI programs, as the server's user.
spawn() {
  local socket=$site/run/$1.sock
  shift
  local as=()
  [ "$(id -u)" -eq 0 ] && as=(-u "$user" -U "$user")
  "${server_cpus[@]}" spawn-fcgi -n "${as[@]}" -M 0600 -d "$site/cgi-bin" -s "$socket" -- "$@" >/dev/null 2>&1 &
  backend_pids+=($!)
}
spawn floor "$site/fcgi/floor" "$workers"
spawn kuv "$site/cgi-bin/kuv.cgi" --workers "$workers"
cgi_under_nginx=no
if command -v fcgiwrap >/dev/null || [ -x /usr/sbin/fcgiwrap ]; then
  spawn fcgiwrap "$(command -v fcgiwrap || echo /usr/sbin/fcgiwrap)" -c "$workers"
  cgi_under_nginx=yes
fi
php_fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -n 1)
cat >"$site/php-fpm.conf" <<EOF
[global]
error_log = $site/php-fpm.log
[bench]
user = $user
listen = $site/run/php.sock
listen.owner = $user
listen.mode = 0600
listen.backlog = 1024
pm = static
pm.max_children = $workers
env[KUV_COUNT_FILE] = $site/kuv_index/php.cnt
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
EOF
"${server_cpus[@]}" "$php_fpm" -F -R -y "$site/php-fpm.conf" &
backend_pids+=($!)
for _ in $(seq 100); do
  [ -S "$site/run/php.sock" ] && [ -S "$site/run/kuv.sock" ] && [ -S "$site/run/floor.sock" ] && break
  sleep 0.05
done

# --- the servers ------------------------------------------------------------------

port=18$((RANDOM % 900 + 100))
cat >"$site/lighttpd.conf" <<EOF
server.modules = ("mod_fastcgi", "mod_cgi", "mod_accesslog")
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $port
server.username = "$user"
server.groupname = "$(id -gn "$user")"
server.errorlog = "$site/run/error.log"
accesslog.filename = "$site/run/access.log"
server.max-connections = 1024
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
fastcgi.server = (
  "/fcgi/floor" => (("socket" => "$site/run/floor.sock", "check-local" => "disable")),
  "/fcgi/kuv.cgi" => (("socket" => "$site/run/kuv.sock", "check-local" => "disable")),
  "/fcgi/counter.php" => (("socket" => "$site/run/php.sock", "check-local" => "disable")),
)
EOF
cat >"$site/nginx.conf" <<EOF
worker_processes 4;
user $user;
daemon off;
pid $site/run/nginx.pid;
error_log $site/run/error.log;
events { worker_connections 1024; }
http {
  access_log $site/run/access.log;
  client_body_temp_path $site/nginx-tmp/body;
  fastcgi_temp_path $site/nginx-tmp/fastcgi;
  proxy_temp_path $site/nginx-tmp/proxy;
  uwsgi_temp_path $site/nginx-tmp/uwsgi;
  scgi_temp_path $site/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $site;
    location /cgi-bin/ { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name; fastcgi_pass unix:$site/run/fcgiwrap.sock; }
    location = /fcgi/floor { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name; fastcgi_pass unix:$site/run/floor.sock; }
    location = /fcgi/kuv.cgi { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name; fastcgi_pass unix:$site/run/kuv.sock; }
    location = /fcgi/counter.php { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name; fastcgi_pass unix:$site/run/php.sock; }
  }
}
EOF
start_server() { # SERVER
  : >"$site/run/access.log"
  [ "$(id -u)" -eq 0 ] && chown "$user" "$site/run/access.log"
  case $1 in
    lighttpd) "${server_cpus[@]}" lighttpd -D -f "$site/lighttpd.conf" & ;;
    nginx) "${server_cpus[@]}" nginx -c "$site/nginx.conf" -e "$site/run/error.log" & ;;
  esac
  server_pid=$!
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$port/fcgi/floor")" = image/gif ] && return 0
    sleep 0.05
  done
  echo "$1 did not start:"; cat "$site/run/error.log"
  return 1
}
# The hits still in flight when wrk stops finish first; both servers stop
# gracefully on SIGQUIT (nginx) or SIGINT (lighttpd) and write out their log.
stop_server() { # SERVER
  sleep 0.2
  if [ "$1" = nginx ]; then kill -QUIT "$server_pid"; else kill -INT "$server_pid"; fi
  wait "$server_pid" || true
  server_pid=
}

# --- the rows ---------------------------------------------------------------------

path_of() {
  case $1 in
    cgi-floor) echo /cgi-bin/floor ;;
    kuv-cgi) echo /cgi-bin/kuv.cgi ;;
    fcgi-floor) echo /fcgi/floor ;;
    kuv-fcgi) echo /fcgi/kuv.cgi ;;
    php-fpm) echo "/fcgi/counter.php?/bench" ;;
  esac
}
# The CPU ticks of pid and its children: their own (utime + stime, fields
# 14 and 15 of /proc/PID/stat) or those of the children they reaped (cutime
# + cstime, 16 and 17: the CGI processes of lighttpd and fcgiwrap).
ticks_of() { # PID own|reaped|both
  local pid total=0 fields
  [ -n "$1" ] || { echo 0; return; }
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + $(awk -v what="$2" '{ own = $12 + $13; reaped = $14 + $15
      print what == "own" ? own : what == "reaped" ? reaped : own + reaped }' <<<"$fields")))
  done
  echo "$total"
}
# The ticks of the processes a row's program runs in.
program_ticks() { # ROW SERVER
  case $1 in
    fcgi-floor) ticks_of "${backend_pids[0]}" both ;;
    kuv-fcgi) ticks_of "${backend_pids[1]}" both ;;
    php-fpm) ticks_of "${backend_pids[-1]}" both ;;
    *) if [ "$2" = nginx ]; then ticks_of "${backend_pids[2]}" both; else ticks_of "$server_pid" reaped; fi ;;
  esac
}

# Rows that do not answer with a picture (kuv.cgi without FastCGI, say)
# are left out, with a line saying so.
rows=()
for server in "${servers[@]}"; do
  start_server "$server" || exit 1
  for row in cgi-floor kuv-cgi fcgi-floor kuv-fcgi php-fpm; do
    [ "$server" = nginx ] && [ "$cgi_under_nginx" = no ] && [[ $row == *-cgi || $row == cgi-* ]] && continue
    type=$(curl -s --max-time 5 -o "$site/probe" -w '%{content_type}' "http://127.0.0.1:$port$(path_of "$row")" || true)
    if [ "$type" = image/gif ]; then
      [[ " ${rows[*]} " == *" $server:$row "* ]] || rows+=("$server:$row")
    else
      echo "left out: $row under $server answers '$type': $(head -c 200 "$site/probe" | tr -c '[:print:]' ' ')"
    fi
  done
  stop_server "$server"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }
declare -A rate rate_ratio cpu_server cpu_backend
checks_failed=0
hz=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  for connections in "${concurrency[@]}"; do
    threads=$((connections < 8 ? connections : 8))
    for server in "${servers[@]}"; do
      mine=()
      for entry in "${rows[@]}"; do [[ $entry == "$server:"* ]] && mine+=("${entry#*:}"); done
      # The order turns by one row each round.
      shift_by=$(((round - 1) % ${#mine[@]}))
      order=("${mine[@]:$shift_by}" "${mine[@]:0:$shift_by}")
      declare -A round_rate=()
      for row in "${order[@]}"; do
        start_server "$server" || exit 1
        before_kuv=$(bench_count "$index") before_php=$(bench_count "$site/kuv_index/php.cnt")
        server_before=$(ticks_of "$server_pid" own) backend_before=$(program_ticks "$row" "$server")
        "${client_cpus[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" \
          "http://127.0.0.1:$port$(path_of "$row")" >"$site/wrk.txt"
        server_after=$(ticks_of "$server_pid" own) backend_after=$(program_ticks "$row" "$server")
        stop_server "$server"
        round_rate[$row]=$(awk '/Requests\/sec/ { print $2 }' "$site/wrk.txt")
        rate[$server,$row,$connections]+=" ${round_rate[$row]}"
        requests=$(awk '/requests in/ { print $1 }' "$site/wrk.txt")
        if [ "$connections" = 32 ]; then
          cpu_server[$server,$row]+=" $(awk -v t=$((server_after - server_before)) -v n="$requests" -v hz="$hz" \
            'BEGIN { printf "%.0f", t / hz * 1e6 / n }')"
          cpu_backend[$server,$row]+=" $(awk -v t=$((backend_after - backend_before)) -v n="$requests" -v hz="$hz" \
            'BEGIN { printf "%.0f", t / hz * 1e6 / n }')"
        fi
        # Every answer 200 and the counters' counts grown by the hits the
        # log has (wrk's own count misses those in flight when it stops).
        # When wrk stops it leaves requests in flight: nginx logs them as
        # 499, and their hits may or may not have been counted.
        read -r served aborted bad < <(awk -v path="$(path_of "$row")" '$7 == path {
            if ($9 == 200) n++; else if ($9 == 499) a++; else b++ }
          END { print n + 0, a + 0, b + 0 }' "$site/run/access.log")
        grown=$served
        case $row in
          kuv-*) grown=$(($(bench_count "$index") - before_kuv)) ;;
          php-fpm) grown=$(($(bench_count "$site/kuv_index/php.cnt") - before_php)) ;;
        esac
        if [ "$bad" != 0 ] || [ "$grown" -lt "$served" ] || [ "$grown" -gt $((served + aborted)) ] ||
          grep -q 'Non-2xx' "$site/wrk.txt"; then
          echo "CHECK FAILED: $server $row c=$connections: $served served, $aborted left by wrk," \
            "$bad other answers, the count grew by $grown"
          checks_failed=$((checks_failed + 1))
        fi
      done
      for row in "${mine[@]}"; do
        rate_ratio[$server,$row,$connections]+=" $(ratio "${round_rate[$row]}" "${round_rate[fcgi-floor]:-0}")"
      done
      unset round_rate
    done
  done
done

echo
echo "## requests per second (median of $rounds rounds, $seconds s runs), and / fcgi-floor (median of the per-round ratios)"
for server in "${servers[@]}"; do
  mine=()
  for entry in "${rows[@]}"; do [[ $entry == "$server:"* ]] && mine+=("${entry#*:}"); done
  echo
  echo "### $server"
  printf '| c |'; for row in "${mine[@]}"; do printf ' %s |' "$row"; done; echo
  printf '| --- |'; for row in "${mine[@]}"; do printf ' --- |'; done; echo
  for connections in "${concurrency[@]}"; do
    printf '| %s |' "$connections"
    for row in "${mine[@]}"; do
      printf ' %s (%s) |' "$(median <<<"${rate[$server,$row,$connections]}" | awk '{ printf "%.0f", $1 }')" \
        "$(median <<<"${rate_ratio[$server,$row,$connections]}")"
    done
    echo
  done
  if [[ " ${concurrency[*]} " == *" 32 "* ]]; then
    echo
    echo "CPU us per request at c = 32 (median), server / the program's processes:"
    for row in "${mine[@]}"; do
      echo "  $row: $(median <<<"${cpu_server[$server,$row]}") / $(median <<<"${cpu_backend[$server,$row]:-0}")"
    done
  fi
done
echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); count checks failed: $checks_failed"
