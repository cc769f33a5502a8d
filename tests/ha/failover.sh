#!/usr/bin/env bash
# An active/standby pair on one machine: two servers in two network
# namespaces joined by a bridge, sharing one state directory (standing in
# for shared storage), each with keepalived holding a virtual address by
# VRRP and tracking the health route; clients in a third namespace take,
# renew and drop leases through the virtual address.
#
#   1. The active server is killed (SIGKILL): the standby takes the lock,
#      restores and serves, and the address moves to it. Measured: the time
#      from the kill until the clients are served again; and that every
#      answered change is there (none lost).
#   2. The now active machine's keepalived alone is stopped: the address
#      moves to the other machine while its server still waits for the lock,
#      so the clients get 503 there and no second writer appears. Then the
#      holder's server is stopped, the waiting one takes over, and again
#      every answered change is there.
#
# Needs root and network namespaces: run as root (CI does).
#   tests/ha/failover.sh [BINARY]   default build/debug/bin/corvane
#   CORVANE_HA_LEASES=N             start from N saved leases (bench/gen_leases.py),
#                                   the long form: give it a release build
# Every process and namespace it makes is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(realpath "${1:-$root/build/debug/bin/corvane}")
[ "$(id -u)" -eq 0 ] || { echo "failover.sh: needs root (network namespaces)" >&2; exit 2; }
for tool in ip keepalived curl python3; do
  command -v "$tool" >/dev/null || { echo "failover.sh: $tool is missing (scripts/install-deps --ha)" >&2; exit 2; }
done

# Names of our own, so that a run beside another leaves it alone.
tag="cvha$$"
ns_br="$tag-br" ns_a="$tag-a" ns_b="$tag-b" ns_c="$tag-c"
subnet=10.213.7
vip=$subnet.100
url="http://$vip:8080"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-ha.XXXXXX")
chmod 755 "$work"
pids=()

log() { echo "ha: $* (at $SECONDS s)"; }
cleanup() {
  local status=$?
  # keepalived ends its children when asked to end; the rest are killed.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$ns_a" "$ns_b" "$ns_c" "$ns_br"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "ha: failed; the last lines of each log:" >&2
    for f in "$work"/*.log "$work"/*/logs/*; do
      [ -f "$f" ] && { echo "--- $f" >&2; tail -n 15 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The network: a bridge in a namespace of its own, one veth pair to each of
# the others. Nothing is added to the machine's own namespace.
ip netns add "$ns_br"
in_ns "$ns_br" ip link add br0 type bridge
in_ns "$ns_br" ip link set br0 up
in_ns "$ns_br" ip link set lo up
n=1
for ns in "$ns_a" "$ns_b" "$ns_c"; do
  ip netns add "$ns"
  ip link add "$tag-$n" type veth peer name eth0 netns "$ns"
  ip link set "$tag-$n" netns "$ns_br"
  in_ns "$ns_br" ip link set "$tag-$n" master br0 up
  in_ns "$ns" ip addr add "$subnet.$n/24" dev eth0
  in_ns "$ns" ip link set eth0 up
  in_ns "$ns" ip link set lo up
  n=$((n + 1))
done

# The servers: one state directory, a configuration and logs each.
state=$work/state
mkdir -p "$state"
seeded=${CORVANE_HA_LEASES:-0}
if [ "$seeded" -gt 0 ]; then
  log "writing $seeded saved leases"
  python3 "$root/bench/gen_leases.py" "$seeded" "$work/seed" >/dev/null
  mv "$work/seed/floating_licenses.json" "$state/"
  rm -rf "$work/seed"
fi
for m in a b; do
  mkdir -p "$work/$m"
  cat >"$work/$m/config.yml" <<EOF
server:
  port: 8080
  leaseDuration: 3600
auth:
  apiKey: ha-key
logging:
  console:
    enabled: false
  file:
    enabled: true
    directory: $work/$m/logs
persistence:
  directory: $state
  standby: true
EOF
done

start_server() {  # machine
  local m=$1 ns
  ns=$([ "$m" = a ] && echo "$ns_a" || echo "$ns_b")
  # ip netns exec runs the program in its own process: $! is the server.
  # The heap as the service units ask for it.
  GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864 \
    ip netns exec "$ns" "$bin" --start -c "$work/$m/config.yml" >>"$work/server-$m.log" 2>&1 &
  pids+=("$!")
  eval "server_$m=$!"
}
# Health as seen inside a machine's namespace: the HTTP status, or 000.
health() {  # machine
  local ns
  ns=$([ "$1" = a ] && echo "$ns_a" || echo "$ns_b")
  in_ns "$ns" curl -s -o /dev/null -w '%{http_code}' -m 1 http://127.0.0.1:8080/api/server/health || true
}
wait_for() {  # seconds, description, command...
  local limit=$1 what=$2 t0=$SECONDS
  shift 2
  until "$@"; do
    if [ $((SECONDS - t0)) -ge "$limit" ]; then
      echo "ha: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}
is() { [ "$(health "$1")" = "$2" ]; }

start_keepalived() {  # machine priority
  local m=$1 prio=$2 ns self peer
  ns=$([ "$m" = a ] && echo "$ns_a" || echo "$ns_b")
  self=$subnet.$([ "$m" = a ] && echo 1 || echo 2)
  peer=$subnet.$([ "$m" = a ] && echo 2 || echo 1)
  # The check adds its weight to the priority while the local server is
  # healthy: a serving machine outranks a waiting one, and a machine whose
  # server died hands the address to one whose server serves.
  cat >"$work/keepalived-$m.conf" <<EOF
global_defs {
  router_id corvane_$m
  vrrp_version 3
  script_user root
  enable_script_security
}
vrrp_script corvane_health {
  script "/usr/bin/curl -sf -o /dev/null -m 1 http://127.0.0.1:8080/api/server/health"
  interval 1
  timeout 1
  fall 1
  rise 1
  weight 50
}
vrrp_instance corvane {
  state BACKUP
  interface eth0
  virtual_router_id 51
  priority $prio
  advert_int 0.5
  unicast_src_ip $self
  unicast_peer {
    $peer
  }
  virtual_ipaddress {
    $vip/24 dev eth0
  }
  track_script {
    corvane_health
  }
}
EOF
  ip netns exec "$ns" keepalived --dont-fork --log-console --vrrp -f "$work/keepalived-$m.conf" \
    -p "$work/keepalived-$m.pid" -r "$work/vrrp-$m.pid" -c "$work/checkers-$m.pid" \
    >>"$work/keepalived-$m.log" 2>&1 &
  pids+=("$!")
  eval "keepalived_$m=$!"
}
holds_vip() {  # machine
  local ns
  ns=$([ "$1" = a ] && echo "$ns_a" || echo "$ns_b")
  in_ns "$ns" ip -o addr show dev eth0 | grep -q " $vip/"
}
client() { in_ns "$ns_c" python3 "$here/client.py" "$@"; }
via_vip() {  # expected status of the health route through the address
  [ "$(in_ns "$ns_c" curl -s -o /dev/null -w '%{http_code}' -m 1 "$url/api/server/health" || true)" = "$1" ]
}
now() { date +%s.%N; }
holder_pid() { awk '{print $2}' "$state/corvane.lock"; }

log "starting the active server (a), then the standby (b)"
start_server a
wait_for 60 "server a to serve" is a 200
start_server b
wait_for 20 "server b to stand by" is b 503
start_keepalived a 100
start_keepalived b 90
wait_for 20 "the address on a" holds_vip a
wait_for 20 "the address to answer" via_vip 200

# --- 1: the active server is killed.
log "clients start; a's server is killed after 3 s"
rm -f "$work/stop"
ip netns exec "$ns_c" python3 "$here/client.py" load "$url" "$work/ledger-1.json" "$work/stop" &
load=$!
pids+=("$load")
sleep 3
killed_at=$(now)
kill -KILL "$server_a"
# Reaped at once and quietly: else the shell reports the job as "Killed",
# which reads like a failure in the CI log.
wait "$server_a" 2>/dev/null || true
wait_for 60 "b to take over" is b 200
log "b serves; b's server took the lock"
wait_for 20 "the address on b" holds_vip b
sleep 3
touch "$work/stop"
wait "$load"
client check "$url" "$killed_at" "$work/ledger-1.json" --seeded "$seeded"
[ "$(holder_pid)" = "$server_b" ] || { echo "ha: the lock is not b's" >&2; exit 1; }

# --- 2: the active machine's keepalived alone stops.
log "a's server is back, standing by; then b's keepalived alone is stopped"
start_server a
wait_for 20 "server a to stand by" is a 503
rm -f "$work/stop"
ip netns exec "$ns_c" python3 "$here/client.py" load "$url" "$work/ledger-2.json" "$work/stop" &
load=$!
pids+=("$load")
sleep 2
kill -TERM "$keepalived_b"
wait "$keepalived_b" || true
wait_for 20 "the address on a" holds_vip a
wait_for 20 "503 through the address" via_vip 503
log "the address is on a, whose server answers 503; b's server still holds the lock"
sleep 3
is a 503 || { echo "ha: a second writer: a serves while b holds the lock" >&2; exit 1; }
[ "$(holder_pid)" = "$server_b" ] || { echo "ha: the lock is not b's" >&2; exit 1; }
! grep -q "Took over" "$work/a/logs/"* 2>/dev/null ||
  { echo "ha: a took over while b held the lock" >&2; exit 1; }
stopped_at=$(now)
log "b's server is stopped; a takes over"
kill -TERM "$server_b"
wait "$server_b" || true
wait_for 60 "a to take over" is a 200
wait_for 20 "the address to answer" via_vip 200
sleep 2
touch "$work/stop"
wait "$load"
client check "$url" "$stopped_at" "$work/ledger-1.json" "$work/ledger-2.json" --seeded "$seeded"
[ "$(holder_pid)" = "$server_a" ] || { echo "ha: the lock is not a's" >&2; exit 1; }
log "passed"
