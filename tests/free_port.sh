# Sourced by the shell tests: free_port prints a loopback port that nobody
# listens on now (a random one of 20000..59999, up to 50 tries), or fails.
free_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
