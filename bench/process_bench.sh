#!/bin/bash
# What a hit costs as a process, next to the floor of any CGI hit: a tiny
# statically linked C program (bench/floor.c) that writes the same counter
# answer with one write and reads nothing, and next to a small static C
# counter (bench/small_counter.c: whole-file lock, scan, in-place rewrite,
# 5 x 7 font, literal-code GIF; no script, no settings), all measured in the
# same run. Hits are spawned by build/kuv_hit_runner as a CGI server spawns
# them, in a site directory (cgi-bin/ as working directory, kuv_index/
# beside it).
#
#  1. per hit on a 10-line index file, the three programs in interleaved
#     rounds on one CPU: wall and CPU time, CPU / floor (median of the
#     per-round ratios), minor faults, user instructions (callgrind) and
#     system calls (strace);
#  2. per-hit time with 1, 1 000, 100 000 and 1 000 000 counter lines (the
#     counted line last), next to `grep -m1 -F` finding the same line;
#  3. 1, 8 and 32 processes hitting one location at once: hits per second,
#     the slowest hit, answers that are not the counter ("Time Out"), and
#     whether the count is exact;
#  4. under lighttpd (127.0.0.1) with wrk (keep-alive) at 1, 8 and 32
#     connections, the three programs in interleaved rounds: requests per
#     second and its ratio to the floor (median of the per-round ratios),
#     the median of each run's median latency, and kuv.cgi's exact-count
#     check against the server's access log;
#  5. with REPEAT: a reload within the window (its cookie sent back, nothing
#     written) next to the counted hit that set the cookie, and next to a
#     hit without REPEAT.
#
# Usage: bench/process_bench.sh [build directory] [section...]
#   (default: build; sections 1 2 3 4; 5 on request). Needs gcc with static
#   glibc; the first section needs valgrind and strace, the fourth lighttpd
#   and wrk. KUV_BENCH_ROUNDS sets the rounds of sections 1 (default 20) and
#   4 (default 5, 2 s per program and round); KUV_BENCH_CGI names another
#   kuv.cgi to measure in place of the build's (an older one, to compare);
#   KUV_BENCH_COPIES (default 4) how many copies of each program sections 1
#   and 4 take turns with, round by round; KUV_BENCH_SECONDS (default 2) the
#   length of one wrk run in section 4.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/index_file.sh
repo=$PWD
build=$(realpath "${1:-build}")
shift || true
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(1 2 3 4)
cmake --build "$build" --target kuv.cgi kuv_hit_runner kuv_small_counter >/dev/null
runner=$build/kuv_hit_runner

site=$(mktemp -d /tmp/kuv-process-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$site"
}
trap cleanup EXIT
mkdir -p "$site/cgi-bin" "$site/kuv_index"
index=$site/kuv_index/kuv.idx
# The programs run from copies in the site, as installed: a file just
# written by the linker starts some 20-30 us slower per exec on this
# machine, while its pages stay in the page cache as the linker left them.
# And where a copy's pages happen to lie in memory matters too: two copies
# of one file differ by up to 2 % per hit here, as much as the programs
# differ. So sections 1 and 4 take turns with several copies of each,
# copy k in round k, k + copies, ... (NAME, NAME-2, NAME-3, ...).
copies=${KUV_BENCH_COPIES:-4}
install_copies() { # SOURCE NAME
  local k
  cp "$1" "$site/cgi-bin/$2"
  for k in $(seq 2 "$copies"); do cp "$1" "$site/cgi-bin/$2-$k"; done
}
copy_of() { # NAME ROUND: the name of the copy that runs in that round
  local k=$((($2 - 1) % copies + 1))
  if [ "$k" = 1 ]; then echo "$1"; else echo "$1-$k"; fi
}
install_copies "${KUV_BENCH_CGI:-$build/kuv.cgi}" kuv.cgi
program=$site/cgi-bin/kuv.cgi
install_copies "$build/kuv_small_counter" small_counter
small=$site/cgi-bin/small_counter
# Single-process figures run on one CPU: hits that wander between CPUs
# vary by a fifth from round to round here.
pin=()
command -v taskset >/dev/null && pin=(taskset -c $(($(nproc) - 1)))
cgi_vars=(REQUEST_METHOD=GET QUERY_STRING= REMOTE_ADDR=10.1.2.3
          HTTP_REFERER=http://www.example.com/index.html HTTP_USER_AGENT=Mozilla/5.0)
cgi_env=()
for pair in "${cgi_vars[@]}"; do cgi_env+=(-e "$pair"); done

# The small site (bench/index_file.sh), the small counter's file beside it.
small_index() { small_site_index "$site/kuv_index/small.cnt"; }


count_of_bench() { bench_count "$index"; }
small_count() { bench_count "$site/kuv_index/small.cnt"; }

# runs NAME HITS PROCESSES [runner option...] -- COMMAND...: the runner's
# name=value line, into the variables of that name prefixed by NAME_.
runs() {
  local name=$1 hits=$2 processes=$3 line pair
  shift 3
  line=$("${pin[@]}" "$runner" -d "$site/cgi-bin" -n "$hits" -p "$processes" "$@")
  for pair in $line; do
    case $pair in
      message=*) ;;
      *=*) printf -v "${name}_${pair%%=*}" '%s' "${pair#*=}" ;;
    esac
  done
  printf -v "${name}_message" '%s' "$(sed 's/.*message="\(.*\)"/\1/' <<<"$line")"
}

# The median latency of a wrk run (its --latency table), in us.
wrk_median_us() {
  awk '$1 == "50%" { v = $2; f = 1; if (v ~ /ms$/) f = 1000; else if (v ~ /[0-9]s$/) f = 1000000
    sub(/[mu]?s$/, "", v); printf "%.0f", v * f }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }

# The floor: kuv.cgi's own answer for the small site, written by a static C
# program.
small_index
"$runner" -d "$site/cgi-bin" -n 1 -o "$site/answer" "${cgi_env[@]}" -- "$program" >/dev/null
od -An -v -tu1 "$site/answer" | tr -s ' \n' ',' | sed 's/^,//' >"$site/answer.inc"
gcc -O2 -static -DANSWER="\"$site/answer.inc\"" bench/floor.c -o "$site/floor"
install_copies "$site/floor" floor
floor=$site/cgi-bin/floor

echo "kuv.cgi: $program ($(file -b "$program" | cut -d, -f1-2))"
echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"

# The three programs of sections 1 and 4. choose NAME [ROUND] sets prog to
# the program (the copy of that round) and vars to its CGI variables (the
# small counter takes the page from the query string).
names=(floor kuv.cgi small)
# The order of round $1: the six orders of the three in turn, so that each
# program runs first, second and last equally often: where a run stands
# in its round may weigh on it (what ran just before it, at which load),
# and with the order only turned round every other round kuv.cgi always
# ran second.
round_order() {
  local orders=("0 1 2" "2 1 0" "1 2 0" "0 2 1" "2 0 1" "1 0 2") i
  for i in ${orders[$((($1 - 1) % 6))]}; do printf '%s ' "${names[$i]}"; done
}
choose() {
  vars=("${cgi_vars[@]}")
  case $1 in
    floor) prog=$floor ;;
    kuv.cgi) prog=$program ;;
    small) prog=$small vars=("${vars[@]/#QUERY_STRING=/QUERY_STRING=/bench}") ;;
  esac
  prog=$site/cgi-bin/$(copy_of "$(basename "$prog")" "${2:-1}")
}
runner_env() { printf -- '-e\n%s\n' "${vars[@]}"; }

# One hit of the chosen program under a tool, stdout a pipe as under a
# server: the user instructions callgrind counts, and the system calls
# strace sees (execve and exit_group included).
instructions() {
  (cd "$site/cgi-bin" && env -i "${vars[@]}" valgrind --tool=callgrind \
    --callgrind-out-file="$site/callgrind.out" "$prog" 2>/dev/null | cat >/dev/null)
  awk '/^summary:/ { print $2 }' "$site/callgrind.out"
}
syscalls() {
  (cd "$site/cgi-bin" && env -i "${vars[@]}" strace -o "$site/strace.out" "$prog" | cat >/dev/null)
  grep -vc '^+++' "$site/strace.out"
}

section_1() {
  local rounds=${KUV_BENCH_ROUNDS:-20} round name prog vars
  local -A wall cpu faults cpu_ratio
  echo
  echo "## 1. per hit, 10-line index file ($rounds interleaved rounds of 500 hits each, one CPU)"
  # Short rounds that interleave, and ratios taken per round: a machine whose
  # load drifts moves every program of a round alike.
  small_index
  for name in "${names[@]}"; do
    for round in $(seq "$copies"); do
      choose "$name" "$round"
      mapfile -t env_args < <(runner_env)
      runs warm 50 1 "${env_args[@]}" -- "$prog"
    done
  done
  local -A round_cpu
  for round in $(seq "$rounds"); do
    for name in $(round_order "$round"); do
      choose "$name" "$round"
      mapfile -t env_args < <(runner_env)
      runs one 500 1 "${env_args[@]}" -- "$prog"
      round_cpu[$name]=$one_cpu_us
      wall[$name]+=" $one_wall_us" cpu[$name]+=" $one_cpu_us" faults[$name]+=" $one_minor_faults"
    done
    for name in "${names[@]}"; do
      cpu_ratio[$name]+=" $(ratio "${round_cpu[$name]}" "${round_cpu[floor]}")"
    done
  done
  printf '%-8s %8s %8s %10s %13s %9s %13s\n' program "wall us" "CPU us" "CPU/floor" \
    instructions syscalls "minor faults"
  for name in "${names[@]}"; do
    choose "$name"
    printf '%-8s %8s %8s %10s %13s %9s %13s\n' "$name" "$(median <<<"${wall[$name]}")" \
      "$(median <<<"${cpu[$name]}")" "$(median <<<"${cpu_ratio[$name]}")" \
      "$(instructions)" "$(syscalls)" "$(median <<<"${faults[$name]}")"
  done
  echo "CPU/floor per round, kuv.cgi:${cpu_ratio[kuv.cgi]}"
  echo "CPU/floor per round, small:  ${cpu_ratio[small]}"
  local expected=$((copies * 50 + rounds * 500 + 2))
  echo "count check: kuv.cgi $(count_of_bench) = $expected, small $(small_count) = $expected"
}

section_2() {
  echo
  echo "## 2. per hit by counter lines, the counted line last, next to grep -m1 -F"
  printf '%10s %8s %14s %14s %14s %8s %s\n' lines hits "kuv wall us" "kuv CPU us" \
    "grep wall us" ratio "count check"
  local lines hits
  for lines in 1 1000 100000 1000000; do
    case $lines in
      1 | 1000) hits=2000 ;;
      100000) hits=500 ;;
      *) hits=100 ;;
    esac
    counter_index "$lines"
    runs warm 10 1 "${cgi_env[@]}" -- "$program"
    runs kuv "$hits" 1 "${cgi_env[@]}" -- "$program"
    runs grep "$hits" 1 -- /usr/bin/grep -m1 -F " /bench" "$index"
    printf '%10d %8d %14s %14s %14s %8s %s\n' "$lines" "$hits" "$kuv_wall_us" "$kuv_cpu_us" \
      "$grep_wall_us" "$(ratio "$kuv_wall_us" "$grep_wall_us")" "$(count_of_bench) = $((hits + 10))"
  done
}

section_3() {
  echo
  echo "## 3. processes at once on one location (10-line index file, 6400 hits)"
  printf '%10s %8s %8s %12s %10s %s\n' processes hits/s "CPU us" "slowest ms" other "count check"
  local processes pin=() # all CPUs
  for processes in 1 8 32; do
    small_index
    runs many 6400 "$processes" -w "${cgi_env[@]}" -- "$program"
    printf '%10d %8s %8s %12s %10s %s %s\n' "$processes" "$many_hits_per_s" "$many_cpu_us" \
      "$many_slowest_ms" "$many_other" "$(count_of_bench) = 6400" "${many_message:+($many_message)}"
  done
}

section_4() {
  local rounds=${KUV_BENCH_ROUNDS:-5} seconds=${KUV_BENCH_SECONDS:-2}
  local port=18$((RANDOM % 900 + 100)) connections threads round name served other url
  local -A rate rate_ratio latency
  # The server and its CGI processes on one set of CPUs, wrk on another, so
  # that the load never takes CPU time from what it measures.
  local server_cpus=() client_cpus=() cpus
  cpus=$(nproc)
  if command -v taskset >/dev/null && [ "$cpus" -ge 8 ]; then
    server_cpus=(taskset -c "0-$((cpus - 4))") client_cpus=(taskset -c "$((cpus - 3))-$((cpus - 1))")
  fi
  echo
  echo "## 4. lighttpd and wrk (keep-alive), one location, 10-line index file ($rounds interleaved rounds, $seconds s per run)"
  cat >"$site/lighttpd.conf" <<EOF
server.modules = ("mod_cgi", "mod_accesslog")
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$site/error.log"
accesslog.filename = "$site/access.log"
server.max-connections = 256
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
EOF
  url_of() { # NAME ROUND
    case $1 in
      floor) echo "http://127.0.0.1:$port/cgi-bin/$(copy_of floor "$2")" ;;
      kuv.cgi) echo "http://127.0.0.1:$port/cgi-bin/$(copy_of kuv.cgi "$2")" ;;
      small) echo "http://127.0.0.1:$port/cgi-bin/$(copy_of small_counter "$2")?/bench" ;;
    esac
  }
  # Every wrk run meets a server just started. lighttpd 1.4.69 grows under
  # CGI load (its resident size from 3 to 6 MB in 25 s here) and each fork
  # of it gets dearer: a server kept for a whole section answered one
  # connection 880 times a second at first and 490 times two minutes on,
  # which leaves the programs a smaller and smaller part of a request.
  start_server() { # PROBE_URL: true once the server answers it with a picture
    "${server_cpus[@]}" lighttpd -D -f "$site/lighttpd.conf" &
    server_pid=$!
    local type
    for _ in $(seq 100); do
      type=$(curl -s -o /dev/null -w '%{content_type}' "$1") && [ "$type" = image/gif ] && return 0
      sleep 0.05
    done
    return 1
  }
  # The hits still in flight when wrk stops finish first; SIGINT stops the
  # server gracefully, and it writes out its access log.
  stop_server() {
    sleep 0.2
    kill -INT "$server_pid"
    wait "$server_pid" || true
    server_pid=
  }
  if ! start_server "http://127.0.0.1:$port/cgi-bin/kuv.cgi"; then
    echo "lighttpd did not serve kuv.cgi:"; cat "$site/error.log"; return
  fi
  for name in "${names[@]}"; do
    for round in $(seq "$copies"); do wrk -t1 -c1 -d1s "$(url_of "$name" "$round")" >/dev/null; done
  done
  stop_server
  small_index
  : >"$site/access.log"
  local -A round_rate
  for round in $(seq "$rounds"); do
    for connections in 1 8 32; do
      threads=$((connections < 8 ? connections : 8))
      for name in $(round_order "$round"); do
        start_server "$(url_of floor "$round")" || { echo "lighttpd did not start"; return; }
        "${client_cpus[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
          "$(url_of "$name" "$round")" >"$site/wrk.txt"
        stop_server
        round_rate[$name]=$(awk '/Requests\/sec/ { print $2 }' "$site/wrk.txt")
        rate[$name,$connections]+=" ${round_rate[$name]}"
        latency[$name,$connections]+=" $(wrk_median_us "$site/wrk.txt")"
      done
      for name in "${names[@]}"; do
        rate_ratio[$name,$connections]+=" $(ratio "${round_rate[$name]}" "${round_rate[floor]}")"
      done
    done
  done
  printf '%12s %12s %12s %12s %14s %14s\n' connections "floor req/s" "kuv.cgi req/s" \
    "small req/s" "kuv.cgi/floor" "small/floor"
  for connections in 1 8 32; do
    printf '%12d %12s %12s %12s %14s %14s\n' "$connections" \
      "$(median <<<"${rate[floor,$connections]}")" "$(median <<<"${rate[kuv.cgi,$connections]}")" \
      "$(median <<<"${rate[small,$connections]}")" \
      "$(median <<<"${rate_ratio[kuv.cgi,$connections]}")" \
      "$(median <<<"${rate_ratio[small,$connections]}")"
  done
  # Each run's median latency, the 50 % line of wrk's latency table.
  printf '%12s %16s %16s %16s\n' connections "floor median us" "kuv.cgi median us" "small median us"
  for connections in 1 8 32; do
    printf '%12d %16s %16s %16s\n' "$connections" "$(median <<<"${latency[floor,$connections]}")" \
      "$(median <<<"${latency[kuv.cgi,$connections]}")" "$(median <<<"${latency[small,$connections]}")"
  done
  for connections in 1 8 32; do
    echo "kuv.cgi/floor per round at $connections:${rate_ratio[kuv.cgi,$connections]}"
  done
  for connections in 1 8 32; do
    echo "small/floor per round at $connections:  ${rate_ratio[small,$connections]}"
  done
  # Every counter answer of kuv.cgi has the same size (one code per pixel);
  # another size is a message picture, such as "Time Out". wrk's own count
  # misses the hits still in flight when it stops: the log has them all.
  read -r served other < <(awk '$7 ~ /^\/cgi-bin\/kuv\.cgi(-[0-9]+)?$/ && $9 == 200 { n++; size[$10]++ }
    END { for (s in size) if (size[s] > most) most = size[s]; print n + 0, n - most }' \
    "$site/access.log")
  echo "kuv.cgi answers that are not the counter: $other; count check: $(count_of_bench) = $served served"
}

# The small site with REPEAT on, in the same directory: the key of the
# cookie's tags, the directory's inode, stays.
repeat_index() {
  small_index
  local text
  text=$(sed '1a =REPEAT\n10' "$index")
  printf '%s\n' "$text" >"$index"
}

section_5() {
  echo
  echo "## 5. REPEAT: a filtered reload next to a counted hit (10-line index file, 20 rounds of 500 hits)"
  local round pw=() pc=() cw=() cc=() rw=() rc=() cookie
  local repeat_env=("${cgi_env[@]}" -e SCRIPT_NAME=/cgi-bin/kuv.cgi)
  small_index
  cat "$index" >"$site/small.idx"
  repeat_index
  cat "$index" >"$site/repeat.idx"
  "$runner" -d "$site/cgi-bin" -n 1 -o "$site/counted" "${repeat_env[@]}" -- "$program" >/dev/null
  cookie=$(grep -a '^Set-Cookie: ' "$site/counted" | sed 's/^Set-Cookie: \([^;]*\);.*/\1/')
  echo "cookie sent back: $cookie"
  runs warm 200 1 "${repeat_env[@]}" -e "HTTP_COOKIE=$cookie" -- "$program"
  for round in $(seq 20); do
    cat "$site/small.idx" >"$index"
    runs plain 500 1 "${repeat_env[@]}" -- "$program"
    cat "$site/repeat.idx" >"$index"
    runs counted 500 1 "${repeat_env[@]}" -- "$program"
    runs reload 500 1 -w "${repeat_env[@]}" -e "HTTP_COOKIE=$cookie" -- "$program"
    pw+=("$plain_wall_us") pc+=("$plain_cpu_us") cw+=("$counted_wall_us") cc+=("$counted_cpu_us")
    rw+=("$reload_wall_us") rc+=("$reload_cpu_us")
  done
  printf '%-22s %12s %12s   (medians of the rounds)\n' "" "wall us/hit" "CPU us/hit"
  printf '%-22s %12s %12s\n' "hit without REPEAT" "$(median <<<"${pw[*]}")" "$(median <<<"${pc[*]}")"
  printf '%-22s %12s %12s\n' "counted, sets cookie" "$(median <<<"${cw[*]}")" "$(median <<<"${cc[*]}")"
  printf '%-22s %12s %12s\n' "reload, not counted" "$(median <<<"${rw[*]}")" "$(median <<<"${rc[*]}")"
  echo "count check: $(count_of_bench) = 500 (the last round's counted hits; its reloads add none; other answers: $reload_other)"
}

for section in "${sections[@]}"; do "section_$section"; done
