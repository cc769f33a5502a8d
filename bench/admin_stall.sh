#!/usr/bin/env bash
# usage: bench/admin_stall.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-n LEASES] [-a "0 1 2 3"] [-o DIR]
#
# Whether dashboard reads stall the lease traffic. The server (pinned to
# cores 0-3) restores LEASES saved leases (default 1,000,000); one client
# renews on one keep-alive connection (core 4) for SECONDS (default 5), in
# PAIRS (default 3) of alternating runs: quiet, then with four admin loops
# (cores 5-8) on a searched page, a page sorted by host name, a page near
# the end, and the plain list (-a picks some of them by number). Prints each run's renew p50/p99, the admin
# loops' answers and mean times, and at the end the longest holding of the
# table's lock by each holder (from /metrics). File logging, the journal
# and usage history on, as by default. Needs wrk and taskset
# (scripts/install-deps --bench) and a release build; loopback only; every
# process started here is stopped by its pid. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
secs=5
pairs=3
big=1000000
out=
loops="0 1 2 3"
while getopts "b:d:p:n:a:o:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;; n) big=$OPTARG ;;
    a) loops=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }
(( $(nproc) >= 9 )) || { echo "needs 9 cores (server 0-3, renews 4, admin loops 5-8)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-admin-stall.XXXXXX)}
mkdir -p "$out"
server_port=18094
log_tag=admin-stall
key=bench-api-key-not-secret
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

make_leases "$big" "$out/leases"
dir=$out/server
rm -rf "$dir"
mkdir -p "$dir"
cp "$out/leases/seed.json" "$dir/floating_licenses.json"
write_config "$dir" true "monitoring:
  metrics: true"
taskset -c 0-3 "$bin" --start -c "$dir/config.yml" >"$dir/stdout.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_serving "$server_port" || { log "server did not answer; see $dir/stdout.log"; exit 1; }
settle "$dir" "$(head -1 "$out/leases/ids.txt")"
log "serving $big leases"

admin_paths=(
  "/api/floating-licenses?limit=25&search=host-9&apiKey=$key"
  "/api/floating-licenses?limit=25&sort=hostname&order=desc&apiKey=$key"
  "/api/floating-licenses?limit=25&offset=$((big - 30))&apiKey=$key"
  "/api/floating-licenses?apiKey=$key"
)

renew() {  # label
  local line
  line=$(taskset -c 4 wrk -t1 -c1 -d"$secs"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$server_port" -- renew "$out/leases/ids.txt" | grep '^RESULT')
  printf '%s %s\n' "$1" "$line" | tee -a "$out/results.txt"
}

for ((p = 1; p <= pairs; p++)); do
  renew "pair=$p quiet"
  admins=()
  for i in $loops; do
    taskset -c $((5 + i)) wrk -t1 -c1 -d"$((secs + 2))"s --timeout 60s \
      -s "$here/wrk/lease.lua" "http://127.0.0.1:$server_port" -- get "${admin_paths[$i]}" \
      >"$out/admin-$p-$i.log" 2>&1 &
    admins+=($!)
    pids+=($!)
  done
  sleep 1
  renew "pair=$p admin"
  for a in "${admins[@]}"; do wait "$a" || true; forget_pid "$a"; done
  for i in $loops; do
    printf 'pair=%s admin%s %s\n' "$p" "$i" "$(grep '^RESULT' "$out/admin-$p-$i.log" || echo none)" | tee -a "$out/results.txt"
  done
done

curl -s "http://127.0.0.1:$server_port/metrics?apiKey=$key" >"$out/metrics.txt"
python3 - "$out/results.txt" "$out/metrics.txt" <<'PY'
import re, sys
rows = [l.split() for l in open(sys.argv[1])]
def field(row, name):
    for f in row:
        if f.startswith(name + "="):
            return int(f.split("=", 1)[1])
    return None
print("\nrun         renews   p50 ms   p99 ms")
for r in rows:
    if r[1] in ("quiet", "admin"):
        n = field(r, "requests")
        print(f"{r[0]:7} {r[1]:6} {n:8d} {field(r, 'p50_us') / 1000:8.2f} {field(r, 'p99_us') / 1000:8.2f}")
names = ["search", "sort by host", "page near end", "plain list"]
print("\nadmin loop     answers  mean ms (over the run)")
for r in rows:
    m = re.match(r"admin(\d)$", r[1])
    if m and field(r, "requests"):
        n = field(r, "requests")
        print(f"{r[0]:7} {names[int(m.group(1))]:14} {n:5d} {field(r, 'duration_us') / n / 1000:9.1f}")
print("\nlongest table-lock holding by holder")
for l in open(sys.argv[2]):
    m = re.match(r'corvane_table_lock_hold_max_seconds\{holder="(\w+)"\} (\S+)', l)
    if m and float(m.group(2)) > 0:
        print(f"  {m.group(1):8} {float(m.group(2)) * 1000:8.3f} ms")
PY
