# Sourced by tests/shared_volume.sh and tests/replica_volume.sh: what both
# GlusterFS set-ups need of this machine and of a daemon that takes its time.
#
#   gluster_require WHO PROBE   ends the script with "WHO: cannot run: ..."
#                               when this machine cannot run it (root,
#                               /dev/fuse, GlusterFS, network namespaces;
#                               PROBE is the name of a namespace made and
#                               removed to try)
#   gluster_retry WHO TRIES CMD...  runs CMD until it works, up to TRIES
#                               times 0.2 s apart; fails, saying so as WHO,
#                               when it never worked
#   gluster_mounted DIR         DIR is a FUSE mount that answers
#   gluster_wait_mount WHO DIR LOG  waits up to 60 s for a client just
#                               started on DIR to answer; fails showing the
#                               end of the client's LOG when it never did
#   gluster_is_mounted DIR      DIR is in the mount table (a hung mount too)
#   gluster_stop PID-FILE       stops the process named in the file, if it
#                               still runs: TERM, then KILL after 5 s

gluster_require() {
  local who=$1 probe=$2 reason=""
  if [ "$(id -u)" != 0 ]; then reason="it must run as root (mounts, network namespaces, glusterd)"
  elif [ ! -c /dev/fuse ]; then reason="/dev/fuse is missing: the volume cannot be mounted"
  elif ! command -v glusterd >/dev/null || ! command -v glusterfs >/dev/null; then
    reason="glusterd or glusterfs is missing (apt-get install glusterfs-server glusterfs-client)"
  elif ! ip netns add "$probe" 2>/dev/null; then reason="network namespaces cannot be made here"
  fi
  ip netns del "$probe" 2>/dev/null || true
  if [ -n "$reason" ]; then
    echo "$who: cannot run: $reason" >&2
    exit 1
  fi
}

gluster_retry() {
  local who=$1 tries=$2 try
  shift 2
  for ((try = 0; try < tries; try++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "$who: gave up waiting for: $*" >&2
  return 1
}

gluster_mounted() { [ "$(stat -f -c %T "$1")" = fuseblk ] && timeout 10 ls "$1"; }

# A client on a busy machine can take many seconds to fetch its volume file
# and reach every brick; when it never does, its log says why.
gluster_wait_mount() {
  local who=$1 dir=$2 log=$3
  gluster_retry "$who" 300 gluster_mounted "$dir" && return 0
  echo "$who: the end of $log:" >&2
  tail -n 20 "$log" >&2 2>/dev/null || true
  return 1
}

gluster_is_mounted() { awk -v dir="$1" '$2 == dir { found = 1 } END { exit !found }' /proc/mounts; }

gluster_stop() {
  local pid_file=$1 pid tick
  [ -s "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((tick = 0; tick < 50; tick++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
