# Sourced by the benchmark scripts.
# Writes to $index an index file with $1 counter lines, /bench the last of
# them, so that counting /bench reads every line.
counter_index() {
  local lines=$1
  {
    printf '#!kuv.cgi benchmark\n=Location\n/bench\n=COUNTer\n'
    if [ "$lines" -gt 1 ]; then
      seq 1 $((lines - 1)) | awk '{ printf "%010d /page/%d\n", 1, $1 }'
    fi
    printf '0000000000 /bench\n'
  } >"$index"
}

# Writes to $index the 10-line index file of a small site: a header, a
# script of settings and a selector section, and two counter lines,
# /bench the last; and its counter lines alone to $1, the file of a
# counter of another kind that counts the same page.
small_site_index() {
  cat >"$index" <<'EOF'
#!kuv.cgi a small site
=Width
6
=Location
/bench
=REFerer
^http://www\.example\.com/
=COUNTer
0000000041 /top
0000000000 /bench
EOF
  printf '0000000041 /top\n0000000000 /bench\n' >"$1"
}

# The count of /bench in the file $1.
bench_count() { grep -a ' /bench$' "$1" | cut -c1-10 | sed 's/^0*//; s/^$/0/'; }
