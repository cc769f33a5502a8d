#!/usr/bin/env bash
# usage: bench/journal.sh [-b BINARY] [-B OTHER] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-r] [-J MIB] [-L LEASES] [-o DIR]
#
# What the lease journal costs. Renew and take at 1,000 and BIG (default
# 1,000,000) live leases with file logging on, the journal on and off in
# alternating runs (PAIRS pairs of SECONDS each, default 5 x 5 s, 64
# connections): requests per second, server CPU per request, p50 and p99
# latency. Then the restart: BIG saved leases plus a journal of renews that
# the server itself wrote (one wrk run of renews over every lease, killed
# with SIGKILL before the throttled save takes them in), timed until the
# server answers, with its peak and serving resident memory; and the
# journal's bytes per renew. -r: the restart alone. -J MIB: then a journal
# of MIB MiB written with the bound off (persistence.journalMaxBytes: 0) by
# renews that rewrite LEASES (default 1,000) leases of about 64 KB in turn,
# and the restart from it: time, peak and serving memory. -B OTHER: each
# restart also with the binary OTHER, on copies of the same files (an older
# build, for a comparison).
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
other=
restart_only=false
journal_mib=
fat_leases=1000
while getopts "b:B:d:p:c:n:rJ:L:o:" o; do
  case $o in
    b) bin=$OPTARG ;; B) other=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;;
    c) conns=$OPTARG ;; n) big=$OPTARG ;; r) restart_only=true ;;
    J) journal_mib=$OPTARG ;; L) fat_leases=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
binaries=("$bin")
[ -n "$other" ] && binaries+=("$other")
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
for b in "${binaries[@]}"; do
  [ -x "$b" ] || { echo "no server binary at $b (build the release preset)" >&2; exit 2; }
done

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
  [ "$restart_only" = true ] && break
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

# The restart: the saved list, then renews of the leases written to the
# journal by the server for 40 s, then SIGKILL.
dir=$out/restart
rm -rf "$dir"
mkdir -p "$dir"
# The bound off: the journal keeps every renew of the run, however fast.
# Renewed leases last a day, so that every restart below finds them live.
bench_lease_duration=86400 write_config "$dir" false "persistence:
  journalMaxBytes: 0"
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
# Starts BINARY on a copy of DIR three times, each killed once it answers;
# appends "ms:CPU ms:peak kB:serving kB" of each start to the array NAME.
# With a third argument the journal files are left out of the copies.
time_restarts() {  # binary dir name [saved-only]
  local i copy
  local -n into=$3
  for i in 1 2 3; do
    copy=$2-copy
    cp -a "$2" "$copy"
    [ $# -ge 4 ] && rm -f "$copy/floating_licenses.journal" "$copy/floating_licenses.journal.old"
    bin=$1 start_server "$copy"
    into+=("$last_ms:$(cpu_ticks "$server_pid")0:$(hwm_kb "$server_pid"):$(rss_kb "$server_pid")")
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    forget_pid "$server_pid"
    grep -h "WRN\|ERR" "$copy/logs/"* 2>/dev/null | head -3 || true
    rm -rf "$copy"
  done
}

declare -A saved_only starts
for b in "${binaries[@]}"; do
  runs=()
  time_restarts "$b" "$dir" runs saved-only
  saved_only[$b]="${runs[*]}"
  runs=()
  time_restarts "$b" "$dir" runs
  starts[$b]="${runs[*]}"
done

if [ "$restart_only" != true ]; then
  python3 "$here/summarize_pairs.py" "$results" journal on off "with the journal"
fi
python3 - "$renews" "$journal_bytes" "$old_bytes" <<'PY'
import sys
renews, jb, ob = int(sys.argv[1] or 0), int(sys.argv[2]), int(sys.argv[3])
print(f"\nrestart journal: {renews:,} renews answered; journal {jb:,} bytes (+ covered file {ob:,}); "
      f"{jb / max(renews, 1):.1f} bytes per renew")
PY
for b in "${binaries[@]}"; do
  echo "$b: restart with the saved list alone (ms : CPU ms : peak kB : serving kB): ${saved_only[$b]}"
  echo "$b: restart with the journal until serving (ms : CPU ms : peak kB : serving kB): ${starts[$b]}"
done

[ -n "$journal_mib" ] || exit 0
# The long form: a journal far larger than the leases it holds, written
# with the bound off, and the restart from it.
dir=$out/big-journal
rm -rf "$dir"
mkdir -p "$dir"
bench_lease_duration=86400 write_config "$dir" false "persistence:
  journalMaxBytes: 0"
start_server "$dir"
log "writing a journal of $journal_mib MiB over $fat_leases leases of about 64 KB"
python3 "$here/fill_journal.py" "$server_port" "$dir/floating_licenses.journal" \
  "$journal_mib" "$fat_leases"
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
forget_pid "$server_pid"
big_bytes=$(stat -c %s "$dir/floating_licenses.journal")
for b in "${binaries[@]}"; do
  runs=()
  time_restarts "$b" "$dir" runs
  echo "$b: restart with a journal of $big_bytes bytes over $fat_leases leases (ms : CPU ms : peak kB : serving kB): ${runs[*]}"
done
