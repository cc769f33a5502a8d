#!/usr/bin/env bash
# usage: bench/reload.sh [-b BINARY] [-n LEASES] [-P POOLS] [-r RELOADS] [-d SECONDS] [-o DIR]
#
# What a reload costs the running server. The server (pinned to cores 0-3)
# restores LEASES saved leases (default 1,000,000) spread over POOLS seat
# pools (default 100); one client renews on 8 keep-alive connections
# (core 4). RELOADS times (default 20) in turn: a quiet renew run of SECONDS
# (default 2), then one as long with a reload in its middle, which flips
# server.blockedIps (127.0.0.2 in or out) and the seats of every pool. A
# probe on its own keep-alive connection from 127.0.0.2 (core 5) sends the
# SIGHUP and asks until its answer flips: the time from the signal to the
# new rules in force. Prints each run's renew p50/p99/max, the reload
# times, and the median and worst of both. File logging, the journal and
# usage history on, as by default. Needs wrk and taskset
# (scripts/install-deps --bench) and a release build; loopback only; every
# process started here is stopped by its pid. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
big=1000000
npools=100
reloads=20
secs=2
out=
while getopts "b:n:P:r:d:o:" o; do
  case $o in
    b) bin=$OPTARG ;; n) big=$OPTARG ;; P) npools=$OPTARG ;; r) reloads=$OPTARG ;;
    d) secs=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }
(( $(nproc) >= 6 )) || { echo "needs 6 cores (server 0-3, renews 4, probe 5)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-reload.XXXXXX)}
mkdir -p "$out"
server_port=18095
log_tag=reload
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

names=$(python3 -c "print(','.join('p%d' % i for i in range($npools)))")
seat_pools=$names
make_leases "$big" "$out/leases"
dir=$out/server
rm -rf "$dir"
mkdir -p "$dir"
cp "$out/leases/seed.json" "$dir/floating_licenses.json"

# The configuration of reload n: odd ones block the probe's address and
# lower every pool by one seat.
configure() {  # n
  local blocked="" seats=$((big / npools + 1000)) pools="" i
  if (( $1 % 2 == 1 )); then blocked='"127.0.0.2"'; seats=$((seats - 1)); fi
  for ((i = 0; i < npools; i++)); do pools+="    - {name: p$i, seats: $seats}"$'\n'; done
  write_config "$dir" true "seats:
  pools:
${pools}"
  sed -i "s/^  leaseDurationGracePeriod: 15$/&\n  blockedIps: [$blocked]/" "$dir/config.yml"
}

configure 0
taskset -c 0-3 "$bin" --start -c "$dir/config.yml" >"$dir/stdout.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_serving "$server_port" || { log "server did not answer; see $dir/stdout.log"; exit 1; }
settle "$dir" "$(head -1 "$out/leases/ids.txt")"
log "serving $big leases in $npools pools"

# Sends SIGHUP from an open connection's point of view and prints the
# milliseconds until the answer to 127.0.0.2 becomes `expect`.
cat >"$out/probe.py" <<'PY'
import http.client, os, signal, sys, time
port, pid, expect = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=("127.0.0.2", 0))
def status():
    conn.request("GET", "/api/server/config")
    r = conn.getresponse()
    r.read()
    return r.status
assert status() != expect, "already in force"
t0 = time.perf_counter()
os.kill(pid, signal.SIGHUP)
while status() != expect:
    if time.perf_counter() - t0 > 10:
        print("timeout")
        sys.exit(1)
print("%.2f" % ((time.perf_counter() - t0) * 1000))
PY

renew() {  # label
  local line
  line=$(taskset -c 4 wrk -t1 -c8 -d"$secs"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$server_port" -- renew "$out/leases/ids.txt" | grep '^RESULT')
  printf '%s %s\n' "$1" "$line" | tee -a "$out/results.txt"
}

for ((n = 1; n <= reloads; n++)); do
  renew "run=$n quiet"
  configure "$n"
  expect=$(( n % 2 == 1 ? 403 : 200 ))
  renew "run=$n reload" &
  wrk_job=$!
  sleep "$(python3 -c "print($secs / 2)")"
  ms=$(taskset -c 5 python3 "$out/probe.py" "$server_port" "$server_pid" "$expect")
  wait "$wrk_job"
  printf 'run=%s sighup_to_in_force_ms=%s\n' "$n" "$ms" | tee -a "$out/results.txt"
done
python3 - "$out/results.txt" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def field(row, name):
    for f in row:
        if f.startswith(name + "="):
            return float(f.split("=", 1)[1])
    return None
print("\nrun     kind     renews   p50 ms   p99 ms   max ms")
p99 = {"quiet": [], "reload": []}
times = []
for r in rows:
    if len(r) > 1 and r[1] in p99:
        p99[r[1]].append(field(r, "p99_us") / 1000)
        print(f"{r[0]:7} {r[1]:7} {int(field(r, 'requests')):8d} {field(r, 'p50_us') / 1000:8.2f} "
              f"{field(r, 'p99_us') / 1000:8.2f} {field(r, 'max_us') / 1000:8.2f}")
    elif len(r) > 1 and r[1].startswith("sighup_to_in_force_ms="):
        times.append(float(r[1].split("=")[1]))
for kind, values in p99.items():
    if values:
        print(f"renew p99 {kind:7}: median {statistics.median(values):.2f} ms, worst {max(values):.2f} ms")
if times:
    print(f"SIGHUP to new rules in force: median {statistics.median(times):.2f} ms, "
          f"worst {max(times):.2f} ms over {len(times)} reloads")
PY
