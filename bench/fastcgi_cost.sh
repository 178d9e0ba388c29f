#!/bin/bash
# What one request costs inside a FastCGI worker, next to the same request
# as a CGI hit: instructions (valgrind's callgrind) and system calls
# (strace -c -f). The worker serves REQUESTS counting requests (default
# 10 000), each on a connection of its own and then all on one kept
# connection (FCGI_KEEP_CONN); a request's own cost is the worker's total
# less that of a worker that served one request, divided by REQUESTS, so
# the worker's start and end are left out. The CGI hit's figures are one
# whole process, start and end included, as a server pays them.
#
# Usage: bench/fastcgi_cost.sh [build directory]   (default: build)
#        REQUESTS=1000 bench/fastcgi_cost.sh        (quicker)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
program=$build/kuv.cgi client=$build/kuv_fastcgi_client
requests=${REQUESTS:-10000}
for tool in valgrind strace; do
  command -v $tool >/dev/null || { echo "needs $tool (apt-get install $tool)"; exit 1; }
done
site=$(mktemp -d /tmp/kuv-fastcgi-bench-XXXXXX)
trap '[ -n "${KEEP_OUTPUT:-}" ] || rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/kuv_index"
printf '#!kuv.cgi\n=COUNTer\n0000000001 /bench\n' >"$site/kuv_index/kuv.idx"
cd "$site/cgi-bin"
# The variables nginx's fastcgi_params sends with an image request, for
# both: the CGI hit's environment and the FastCGI request's params.
request=(GATEWAY_INTERFACE=CGI/1.1 SERVER_SOFTWARE=nginx/1.22.1 SERVER_PROTOCOL=HTTP/1.1
  REQUEST_METHOD=GET QUERY_STRING=Location=/bench
  REQUEST_URI=/cgi-bin/kuv.cgi?Location=/bench DOCUMENT_URI=/cgi-bin/kuv.cgi
  SCRIPT_NAME=/cgi-bin/kuv.cgi SCRIPT_FILENAME=$site/cgi-bin/kuv.cgi DOCUMENT_ROOT=$site
  CONTENT_TYPE= CONTENT_LENGTH= REQUEST_SCHEME=http REMOTE_ADDR=10.1.2.3 REMOTE_PORT=51234
  SERVER_ADDR=10.1.2.1 SERVER_PORT=80 SERVER_NAME=www.example.org HTTP_HOST=www.example.org
  "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
  HTTP_ACCEPT=image/avif,image/webp,image/png,image/svg+xml,image/*\;q=0.8,*/*\;q=0.5
  HTTP_REFERER=http://www.example.org/index.html REDIRECT_STATUS=200)

instructions_of() { sed -n 's/^summary: *//p' "$1"; }
syscalls_of() { awk '$NF == "total" { print $4 }' "$1"; }

# The worker run under a tool, whose last option is completed with the
# output file's name, serving `count` requests (keep: on one connection);
# prints the output file's name.
worker_run() {
  local count=$1 keep=$2 out=$site/out.$1.${2:-own}.${3##*/} socket=$site/socket
  shift 2
  local tool=("$@")
  tool[-1]+=$out
  rm -f "$socket"
  env -i "$client" listen "$socket" -- "${tool[@]}" "$program" 2>/dev/null &
  local helper=$!
  for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done
  env -i "${request[@]}" "$client" ask "$socket" "$count" $keep
  kill -TERM "$helper"
  wait "$helper" || true
  echo "$out"
}

callgrind=(/usr/bin/valgrind --tool=callgrind --callgrind-out-file=)
strace_count=(/usr/bin/strace -f -c -o)

env -i "${request[@]}" valgrind --tool=callgrind --callgrind-out-file="$site/cgi.cg" "$program" >/dev/null 2>&1
cgi_instructions=$(instructions_of "$site/cgi.cg")
env -i "${request[@]}" strace -f -c -o "$site/cgi.strace" "$program" >/dev/null
cgi_syscalls=$(syscalls_of "$site/cgi.strace")

# A request's own: the worker's figure for requests + 1 less that for 1.
per_request() { echo $((($(instructions_or_calls "$1" "$2" $((requests + 1))) - $(instructions_or_calls "$1" "$2" 1)) / requests)); }
instructions_or_calls() { # kind keep count
  if [ "$1" = instructions ]; then
    instructions_of "$(worker_run "$3" "$2" "${callgrind[@]}")"
  else
    syscalls_of "$(worker_run "$3" "$2" "${strace_count[@]}")"
  fi
}

printf '%-34s %14s %10s\n' "" "instructions" "syscalls"
printf '%-34s %14s %10s\n' "CGI hit (whole process)" "$cgi_instructions" "$cgi_syscalls"
for keep in "" keep; do
  label="FastCGI request, own connection"
  [ -n "$keep" ] && label="FastCGI request, kept connection"
  printf '%-34s %14s %10s\n' "$label" "$(per_request instructions "$keep")" \
    "$(per_request calls "$keep")"
done
count=$(sed -n 's| /bench$||p' "$site/kuv_index/kuv.idx" | sed 's/^0*//')
echo "(the index file counted $count hits)"
