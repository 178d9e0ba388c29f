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
