# Sourced by tests/replica_test.sh: a volume replicated on three storage
# hosts and two web servers on this machine, all of it made and removed by
# the caller's shell.
#
#   namespace $rns-net:   the bridge that joins the others (no address)
#   namespace $rns-st1..3: storage host N, its glusterd and its brick (a
#                          small tmpfs), 10.213.9.1N
#   namespace $rns-web1,2: the FUSE client of web server N, 10.213.9.2N
#
# Each host's cable is a veth pair with its bridge end in $rns-net: taking
# that end down cuts the host off without a word to anyone (no reset, no
# closed connection), as a pulled cable or a dead switch port does. The
# clients are started with nsenter --net, which keeps this shell's mount
# namespace, so $rroot/mount1 and $rroot/mount2 are seen here. Each glusterd
# keeps its state and its run directory (brick pid files and sockets) in
# $rroot/stN, so nothing meets /var/lib/glusterd, another run or the
# one-brick test (tests/shared_volume.sh, kuvsh$$ and 10.213.7.x).
#
#   replica_require              ends the script with the reason when this
#                                machine cannot run it
#   replica_up ARBITER [OPTION VALUE]...
#                                namespaces, three glusterds as peers, the
#                                volume (replica 3, or 2 + an arbiter when
#                                ARBITER is 1) with the documented options
#                                and the ones given, both mounts
#   replica_mount N              mounts web server N's client again
#   replica_brick_pid N          the pid of host N's brick process
#   replica_start_bricks         starts every brick that is not running
#   replica_cut N / replica_join N   host N's cable out and back in
#   replica_cut_web N / replica_join_web N   the same for web server N
#   replica_split / replica_unsplit  host 1 and web server 1 cut off from
#                                the others, and joined again
#   replica_healed               waits (bounded) for no entry to heal
#   replica_down                 removes all of it; safe to call twice and
#                                after a partial replica_up
#
# Every process is stopped by its PID, read from the pid file it wrote.

rroot=$(mktemp -d /tmp/kuv-replica-XXXXXX)
source "$(dirname "${BASH_SOURCE[0]}")/gluster_host.sh"

rns=kuvrp$$
rvolume=kuvr$$
rpids=() # pid files of everything started, stopped in reverse

replica_log() { echo "replica: $*" >&2; }
replica_host() { echo "10.213.9.1$1"; }

replica_require() { gluster_require replica "$rns-probe"; }

# Runs a command until it works, up to $1 times 0.2 s apart.
replica_retry() { gluster_retry replica "$@"; }

# The gluster command line of host N (1 when not given with -h N), bounded
# in time: a wedged daemon must fail the run, not hang it.
replica_gluster() {
  local host=1
  if [ "$1" = -h ]; then host=$2; shift 2; fi
  timeout 60 nsenter --net="/run/netns/$rns-st$host" gluster --mode=script \
    --glusterd-sock="$rroot/st$host/run/glusterd.socket" --log-file="$rroot/st$host/log/cli.log" "$@"
}

replica_network() {
  local name i
  for name in net st1 st2 st3 web1 web2; do
    ip netns add "$rns-$name"
    ip -n "$rns-$name" link set lo up
  done
  ip -n "$rns-net" link add bridge0 type bridge
  ip -n "$rns-net" link set bridge0 up
  for name in st1 st2 st3 web1 web2; do
    ip -n "$rns-net" link add "$name" type veth peer name eth0 netns "$rns-$name"
    ip -n "$rns-net" link set "$name" master bridge0 up
    i=${name: -1}
    case $name in
      st*) ip -n "$rns-$name" addr add "$(replica_host "$i")/24" dev eth0 ;;
      web*) ip -n "$rns-$name" addr add "10.213.9.2$i/24" dev eth0 ;;
    esac
    ip -n "$rns-$name" link set eth0 up
  done
}

replica_glusterd() {
  local host=$1 dir=$rroot/st$1
  mkdir -p "$dir/state" "$dir/run" "$dir/log" "$dir/brick"
  # As Debian's /etc/glusterfs/glusterd.vol, but for the paths: without the
  # keepalive lines glusterd cannot even connect to a peer it probes.
  cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/state
    option run-directory $dir/run
    option glusterd-sockfile $dir/run/glusterd.socket
    option transport-type socket
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  rpids+=("$dir/run/glusterd.pid")
  timeout 60 nsenter --net="/run/netns/$rns-st$host" glusterd -f "$dir/glusterd.vol" \
    -p "$dir/run/glusterd.pid" -l "$dir/log/glusterd.log"
  replica_retry 100 replica_gluster -h "$host" volume list
}

# Both other hosts are peers of host 1, and every host says so.
replica_peered() {
  local host
  for host in 1 2 3; do
    [ "$(replica_gluster -h "$host" pool list | grep -c Connected)" = 3 ] || return 1
  done
}

# The bricks lie on a tmpfs each: it holds GlusterFS's extended attributes,
# and the test leaves no brick behind on the disk.
replica_volume() {
  local arbiter=$1 host bricks=()
  shift
  replica_gluster peer probe "$(replica_host 2)" >/dev/null
  replica_gluster peer probe "$(replica_host 3)" >/dev/null
  replica_retry 150 replica_peered
  for host in 1 2 3; do
    mount -t tmpfs -o size=64m "kuv-brick-$rvolume-$host" "$rroot/st$host/brick"
    mkdir "$rroot/st$host/brick/data"
    bricks+=("$(replica_host "$host"):$rroot/st$host/brick/data")
  done
  if [ "$arbiter" = 1 ]; then
    replica_gluster volume create "$rvolume" replica 3 arbiter 1 "${bricks[@]}" force >/dev/null
  else
    replica_gluster volume create "$rvolume" replica 3 "${bricks[@]}" force >/dev/null
  fi
  set -- performance.quick-read off performance.io-cache off performance.write-behind off \
    cluster.quorum-type auto cluster.server-quorum-type server \
    network.ping-timeout 3 client.tcp-user-timeout 3 client.keepalive-time 1 \
    client.keepalive-interval 1 client.keepalive-count 2 cluster.heal-timeout 10 "$@"
  while [ $# -ge 2 ]; do
    replica_gluster volume set "$rvolume" "$1" "$2" >/dev/null
    shift 2
  done
  replica_gluster volume start "$rvolume" >/dev/null
  replica_retry 150 replica_bricks_online
}

# The pid file of host N's brick, in the run directory of its glusterd.
replica_brick_pid_file() {
  local file
  for file in "$rroot/st$1"/run/vols/"$rvolume"/*.pid; do [ -e "$file" ] && echo "$file"; done
}
replica_brick_pid() {
  local file
  file=$(replica_brick_pid_file "$1")
  [ -n "$file" ] && cat "$file"
}

# Every brick serves: three bricks of status 1 in the XML status.
replica_bricks_online() {
  [ "$(replica_gluster volume status "$rvolume" --xml | grep -c '<status>1</status>')" -ge 3 ] || return 1
  local host
  for host in 1 2 3; do kill -0 "$(replica_brick_pid "$host")" 2>/dev/null || return 1; done
}

replica_start_bricks() {
  replica_gluster volume start "$rvolume" force >/dev/null
  replica_retry 150 replica_bricks_online
}

# Each client gets its volume file from any of the three hosts; the web
# servers given, or both.
replica_mount() {
  local i servers=("$@")
  [ $# -gt 0 ] || servers=(1 2)
  for i in "${servers[@]}"; do
    mkdir -p "$rroot/mount$i"
    rpids+=("$rroot/client$i.pid")
    timeout 60 nsenter --net="/run/netns/$rns-web$i" glusterfs --volfile-server="$(replica_host 1)" \
      --volfile-server="$(replica_host 2)" --volfile-server="$(replica_host 3)" \
      --volfile-id="$rvolume" --direct-io-mode=enable -p "$rroot/client$i.pid" \
      -l "$rroot/client$i.log" "$rroot/mount$i"
    gluster_wait_mount replica "$rroot/mount$i" "$rroot/client$i.log"
  done
}

replica_up() {
  local host
  replica_network
  for host in 1 2 3; do replica_glusterd "$host"; done
  replica_volume "$@"
  replica_mount
}

replica_cut() { ip -n "$rns-net" link set "st$1" down; }
replica_join() { ip -n "$rns-net" link set "st$1" up; }
# The same for web server N's cable.
replica_cut_web() { ip -n "$rns-net" link set "web$1" down; }
replica_join_web() { ip -n "$rns-net" link set "web$1" up; }

# Splits the network in two: storage host 1 and web server 1 on one side,
# the rest on the other, each side reaching only its own. Every packet
# across is dropped where it is sent (a blackhole route), so neither side
# hears that the other went.
replica_split_pairs() {
  local near far
  for near in st1:10.213.9.11 web1:10.213.9.21; do
    for far in st2:10.213.9.12 st3:10.213.9.13 web2:10.213.9.22; do
      echo "${near%%:*} ${far#*:}"
      echo "${far%%:*} ${near#*:}"
    done
  done
}
replica_split() {
  local name address
  replica_split_pairs | while read -r name address; do
    ip -n "$rns-$name" route add blackhole "$address/32"
  done
}
replica_unsplit() {
  local name address
  replica_split_pairs | while read -r name address; do
    ip -n "$rns-$name" route del blackhole "$address/32" 2>/dev/null || true
  done
}

# What `gluster volume heal VOLUME info` shows (or, with split-brain-info,
# `... info split-brain`), from host 1. The command line hands it to
# glfsheal without the socket it was given, so glfsheal is asked itself.
replica_heal_info() {
  timeout 60 nsenter --net="/run/netns/$rns-st1" "$replica_glfsheal" "$rvolume" "$@" \
    glusterd-sock "$rroot/st1/run/glusterd.socket"
}
replica_glfsheal=""
for replica_glfsheal in /usr/lib/*/glusterfs/glfsheal /usr/libexec/glusterfs/glfsheal; do
  [ -x "$replica_glfsheal" ] && break
done

# The number of entries that heal info lists, over every brick; none when
# a brick cannot be asked.
replica_heal_entries() {
  local info
  info=$(replica_heal_info "$@" 2>&1) || return 1
  [ "$(grep -c '^Status: Connected' <<<"$info")" = 3 ] || return 1
  awk -F: '/^Number of entries/ { sum += $2 } END { print sum + 0 }' <<<"$info"
}
replica_nothing_to_heal() { [ "$(replica_heal_entries)" = 0 ]; }

# Waits until heal info lists no entry on any brick, starting a heal every
# two seconds (the periodic crawl comes only every cluster.heal-timeout);
# at most 90 s. Prints the seconds it took.
replica_healed() {
  local started=$SECONDS tick
  for ((tick = 0; tick < 45; tick++)); do
    if replica_nothing_to_heal; then
      echo $((SECONDS - started))
      return 0
    fi
    replica_gluster volume heal "$rvolume" >/dev/null 2>&1 || true
    sleep 2
  done
  replica_log "entries still to heal after 90 s: $(replica_heal_info 2>&1 | tr '\n' ' ')"
  return 1
}

replica_down() {
  local i host file
  set +e
  for i in 1 2; do
    if gluster_is_mounted "$rroot/mount$i"; then
      timeout 30 umount "$rroot/mount$i" 2>/dev/null || umount -l "$rroot/mount$i"
    fi
    gluster_stop "$rroot/client$i.pid"
  done
  for host in 1 2 3; do replica_join "$host" 2>/dev/null; done
  if [ -S "$rroot/st1/run/glusterd.socket" ]; then
    replica_gluster volume stop "$rvolume" force >/dev/null 2>&1
    replica_gluster volume delete "$rvolume" >/dev/null 2>&1
  fi
  # What the volume's stop leaves running: bricks and self-heal daemons,
  # by the pid files in each host's run directory.
  for file in "$rroot"/st*/run/vols/"$rvolume"/*.pid "$rroot"/st*/run/shd/"$rvolume"/*.pid; do
    [ -e "$file" ] && gluster_stop "$file"
  done
  for ((i = ${#rpids[@]} - 1; i >= 0; i--)); do gluster_stop "${rpids[i]}"; done
  for host in 1 2 3; do
    gluster_is_mounted "$rroot/st$host/brick" && umount "$rroot/st$host/brick"
    rm -f "/var/log/glusterfs/bricks/$(echo "${rroot#/}/st$host/brick/data" | tr / -).log"
  done
  rm -f "/var/log/glusterfs/glfsheal-$rvolume.log"
  for name in net st1 st2 st3 web1 web2; do ip netns del "$rns-$name" 2>/dev/null; done
  if grep -q " $rroot/" /proc/mounts; then
    replica_log "still mounted, left in place: $(grep " $rroot/" /proc/mounts | cut -d' ' -f2)"
  elif [ -z "${KUV_REPLICA_KEEP:-}" ]; then
    rm -rf "$rroot"
  fi
  rpids=()
  set -e
}
