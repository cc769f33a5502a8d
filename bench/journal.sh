#!/usr/bin/env bash
# usage: bench/journal.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-o DIR]
#
# What the lease journal costs. Renew and take at 1,000 and BIG (default
# 1,000,000) live leases with file logging on, the journal on and off in
# alternating runs (PAIRS pairs of SECONDS each, default 5 x 5 s, 64
# connections): requests per second, server CPU per request, p50 and p99
# latency. Then the restart: BIG saved leases plus a journal of renews that
# the server itself wrote (one wrk run of renews over every lease, killed
# with SIGKILL before the throttled save takes them in), timed until the
# server answers; and the journal's bytes per renew.
# Server pinned to core 0, `wrk -t1` to core 1. Needs wrk and taskset
# (scripts/install-deps --bench) and a release build. Loopback only; every
# process started here is stopped by its pid. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
secs=5
pairs=5
conns=64
big=1000000
out=
while getopts "b:d:p:c:n:o:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;; c) conns=$OPTARG ;;
    n) big=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-journal.XXXXXX)}
mkdir -p "$out"
server_port=18090
results=$out/results.tsv
: >"$results"
log_tag=journal
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

make_leases() {  # count dir pool
  mkdir -p "$2"
  if [ ! -s "$2/seed.json" ]; then
    log "writing $1 saved leases to $2 (pool $3)"
    python3 "$here/gen_leases.py" "$1" "$2" --pool "$3"
    mv "$2/floating_licenses.json" "$2/seed.json"
  fi
}

# run_wrk comes from bench/lib.sh.

make_leases 1000 "$out/leases-1000" 1000
make_leases "$big" "$out/leases-$big" "$big"

for n in 1000 "$big"; do
  for journal in true false; do
    dir=$out/run-$n-$journal
    rm -rf "$dir"
    mkdir -p "$dir"
    write_config "$dir" true "persistence:
  journal: $journal"
    cp "$out/leases-$n/seed.json" "$dir/floating_licenses.json"
  done
  for kind in renew take; do
    pool=$out/leases-$n/ids.txt
    [ "$kind" = take ] && pool=$out/leases-$n/hosts.txt
    if [ "$n" != 1000 ]; then
      # Over the first 100,000 leases, as the load test does.
      head -100000 "$pool" >"$out/pool-$kind.txt"
      pool=$out/pool-$kind.txt
    fi
    for ((p = 1; p <= pairs; p++)); do
      for journal in true false; do
        start_server "$out/run-$n-$journal"
        settle "$out/run-$n-$journal" "$(head -1 "$out/leases-$n/ids.txt")"
        run_wrk "$n" "$journal" "$kind" warm "$pool" 1
        run_wrk "$n" "$journal" "$kind" "$p" "$pool" "$secs"
        stop_pid "$server_pid"
      done
    done
    log "n=$n $kind: done"
  done
done

# The restart: the saved list, then one renew of every lease written to
# the journal by the server, then SIGKILL.
dir=$out/restart
rm -rf "$dir"
mkdir -p "$dir"
write_config "$dir" false
cp "$out/leases-$big/seed.json" "$dir/floating_licenses.json"
start_server "$dir"
# The first renew sets off a save at once (it starts a new journal file);
# later ones wait for the save a minute after it, which the kill precedes.
curl -s -o /dev/null -X PUT -d '{}' \
  "http://127.0.0.1:$server_port/api/floating-licenses/$(head -1 "$out/leases-$big/ids.txt")"
sleep 5
t0=$(now_ns)
taskset -c 1 wrk -t1 -c"$conns" -d40s -s "$here/wrk/lease.lua" \
  "http://127.0.0.1:$server_port" -- renew "$out/leases-$big/ids.txt" >"$out/fill.log"
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
forget_pid "$server_pid"
renews=$(awk '/^RESULT/{for(i=1;i<=NF;i++) if($i ~ /^requests=/){sub("requests=","",$i); print $i}}' "$out/fill.log")
journal_bytes=$(stat -c %s "$dir/floating_licenses.journal")
old_bytes=0
[ -f "$dir/floating_licenses.journal.old" ] && old_bytes=$(stat -c %s "$dir/floating_licenses.journal.old")
saved_only=()
for i in 1 2 3; do
  cp -a "$dir" "$dir-$i"
  rm -f "$dir-$i/floating_licenses.journal" "$dir-$i/floating_licenses.journal.old"
  start_server "$dir-$i"
  saved_only+=("$last_ms:$(cpu_ticks "$server_pid")0")
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  forget_pid "$server_pid"
  rm -rf "$dir-$i"
done
starts=()
for i in 1 2 3; do
  cp -a "$dir" "$dir-$i"
  start_server "$dir-$i"
  starts+=("$last_ms:$(cpu_ticks "$server_pid")0")
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  forget_pid "$server_pid"
  grep -h "WRN\|ERR" "$dir-$i/logs/"* 2>/dev/null | head -3 || true
  rm -rf "$dir-$i"
done

echo "restart with the saved list alone (ms : CPU ms): ${saved_only[*]}"
python3 "$here/summarize_pairs.py" "$results" journal on off "with the journal"
python3 - "$renews" "$journal_bytes" "$old_bytes" "${starts[@]}" <<'PY'
import sys
renews, jb, ob = int(sys.argv[1] or 0), int(sys.argv[2]), int(sys.argv[3])
print(f"\nrestart journal: {renews:,} renews answered; journal {jb:,} bytes (+ covered file {ob:,}); "
      f"{jb / max(renews, 1):.1f} bytes per renew")
print("restart with the journal until serving (ms : CPU ms):", ", ".join(sys.argv[4:]))
PY
