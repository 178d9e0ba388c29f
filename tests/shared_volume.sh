# Sourced by tests/shared_test.sh and bench/shared_bench.sh: one GlusterFS
# volume and two web servers on this machine, all of it made and removed by
# the caller's shell.
#
#   namespace $ns-srv:  glusterd and the one brick (a small tmpfs), 10.213.7.1
#   namespace $ns-web1: the FUSE client of web server 1, 10.213.7.2
#   namespace $ns-web2: the FUSE client of web server 2, 10.213.7.3
#
# The three are joined by a bridge inside $ns-srv, so every packet stays in
# namespaces made here. The clients are started with nsenter --net, which
# keeps this shell's mount namespace: their mounts $root/mount1 and
# $root/mount2 are seen here, and a kuv.cgi run here reads the index file
# through either of them. glusterd keeps its state in $root, not in
# /var/lib/glusterd, and listens on a socket of its own, so two runs at once
# do not meet.
#
#   shared_require             ends the script with the reason when this
#                              machine cannot run it (root, /dev/fuse, netns)
#   shared_up WRITE_BEHIND     namespaces, glusterd, the volume with the
#                              documented options (performance.write-behind
#                              as given: on or off) and both mounts
#   shared_remount WRITE_BEHIND  the same volume with write-behind changed
#   shared_down                removes all of it; safe to call twice and
#                              after a partial shared_up (the caller traps it)
#
# Every process is stopped by its PID, read from the pid file it was told
# to write.

source "$(dirname "${BASH_SOURCE[0]}")/gluster_host.sh"

shared_root=$(mktemp -d /tmp/kuv-shared-XXXXXX)
ns=kuvsh$$
volume=kuv$$
server_address=10.213.7.1
shared_pids=()   # pid files of everything started, stopped in reverse
shared_brick_socket=""

shared_log() { echo "shared: $*" >&2; }

shared_require() { gluster_require shared "$ns-probe"; }

# Retries a command up to $1 times, 0.2 s apart; fails when it never worked.
shared_retry() { gluster_retry shared "$@"; }

# Every command that waits on GlusterFS is bounded in time: a wedged daemon
# must fail the run, not hang it past the teardown.
shared_gluster() {
  timeout 60 nsenter --net="/run/netns/$ns-srv" gluster --mode=script \
    --glusterd-sock="$shared_root/run/glusterd.socket" --log-file="$shared_root/log/cli.log" "$@"
}

shared_network() {
  local name i
  for name in srv web1 web2; do
    ip netns add "$ns-$name"
    ip -n "$ns-$name" link set lo up
  done
  ip -n "$ns-srv" link add bridge0 type bridge
  ip -n "$ns-srv" addr add "$server_address/24" dev bridge0
  ip -n "$ns-srv" link set bridge0 up
  for i in 1 2; do
    ip -n "$ns-srv" link add "web$i" type veth peer name eth0 netns "$ns-web$i"
    ip -n "$ns-srv" link set "web$i" master bridge0 up
    ip -n "$ns-web$i" addr add "10.213.7.$((i + 1))/24" dev eth0
    ip -n "$ns-web$i" link set eth0 up
  done
}

shared_glusterd() {
  mkdir -p "$shared_root/state" "$shared_root/run" "$shared_root/log" "$shared_root/brick"
  cat >"$shared_root/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $shared_root/state
    option glusterd-sockfile $shared_root/run/glusterd.socket
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  shared_pids+=("$shared_root/run/glusterd.pid")
  timeout 60 nsenter --net="/run/netns/$ns-srv" glusterd -f "$shared_root/glusterd.vol" \
    -p "$shared_root/run/glusterd.pid" -l "$shared_root/log/glusterd.log"
  shared_retry 100 shared_gluster volume list
}

# The brick lies on a tmpfs of its own: it holds GlusterFS's extended
# attributes, and the test leaves no brick behind on the disk.
shared_volume() {
  local write_behind=$1
  mount -t tmpfs -o size=64m "kuv-brick-$volume" "$shared_root/brick"
  mkdir "$shared_root/brick/data"
  shared_gluster volume create "$volume" "$server_address:$shared_root/brick/data" force >/dev/null
  shared_gluster volume set "$volume" performance.quick-read off >/dev/null
  shared_gluster volume set "$volume" performance.io-cache off >/dev/null
  shared_gluster volume set "$volume" performance.write-behind "$write_behind" >/dev/null
  shared_gluster volume start "$volume" >/dev/null
  local brick_pid_file
  brick_pid_file=$(ls /var/run/gluster/vols/"$volume"/*.pid)
  shared_pids+=("$brick_pid_file")
  shared_retry 100 shared_brick_online
  # The brick's socket for glusterd, which it leaves behind when stopped.
  shared_brick_socket=$(tr '\0' '\n' <"/proc/$(cat "$brick_pid_file")/cmdline" | sed -n '/^-S$/{n;p}')
}

# The one brick's <status> in the XML status is 1 once it serves.
shared_brick_online() { shared_gluster volume status "$volume" --xml | grep -q '<status>1</status>'; }

shared_mount() {
  local i
  for i in 1 2; do
    mkdir -p "$shared_root/mount$i"
    shared_pids+=("$shared_root/run/client$i.pid")
    timeout 60 nsenter --net="/run/netns/$ns-web$i" glusterfs --volfile-server="$server_address" \
      --volfile-id="$volume" --direct-io-mode=enable -p "$shared_root/run/client$i.pid" \
      -l "$shared_root/log/client$i.log" "$shared_root/mount$i"
    gluster_wait_mount shared "$shared_root/mount$i" "$shared_root/log/client$i.log"
  done
}

# Mounted, going by the kernel's table: a mount whose client died cannot
# even be looked at (ENOTCONN), and must still be unmounted.
shared_unmount() {
  local i
  for i in 1 2; do
    if gluster_is_mounted "$shared_root/mount$i"; then
      timeout 30 umount "$shared_root/mount$i" 2>/dev/null || umount -l "$shared_root/mount$i"
    fi
    gluster_stop "$shared_root/run/client$i.pid"
  done
}

shared_up() {
  shared_network
  shared_glusterd
  shared_volume "$1"
  shared_mount
}

shared_remount() {
  shared_unmount
  shared_gluster volume set "$volume" performance.write-behind "$1" >/dev/null
  shared_mount
}

shared_down() {
  local i name brick_log
  set +e
  shared_unmount
  if [ -S "$shared_root/run/glusterd.socket" ]; then
    shared_gluster volume stop "$volume" force >/dev/null 2>&1
    shared_gluster volume delete "$volume" >/dev/null 2>&1
  fi
  for ((i = ${#shared_pids[@]} - 1; i >= 0; i--)); do gluster_stop "${shared_pids[i]}"; done
  gluster_is_mounted "$shared_root/brick" && umount "$shared_root/brick"
  for name in srv web1 web2; do ip netns del "$ns-$name" 2>/dev/null; done
  # What glusterd made for this volume outside $shared_root.
  rm -rf "/var/run/gluster/vols/$volume"
  [ -n "$shared_brick_socket" ] && rm -f "$shared_brick_socket"
  brick_log=$(echo "${shared_root#/}/brick/data" | tr / -).log
  rm -f "/var/log/glusterfs/bricks/$brick_log"
  if grep -q " $shared_root/" /proc/mounts; then
    shared_log "still mounted, left in place: $(grep " $shared_root/" /proc/mounts | cut -d' ' -f2)"
  else
    rm -rf "$shared_root"
  fi
  shared_pids=()
  set -e
}
