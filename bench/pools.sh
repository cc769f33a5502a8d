#!/usr/bin/env bash
# usage: bench/pools.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-k KINDS] [-o DIR]
#
# What seat pools cost. Renew and take at 1,000 and BIG (default 1,000,000)
# live leases spread over three seat pools, with the pools listed (seats
# above the population, so nothing is refused) and not listed, in
# alternating runs (PAIRS pairs of SECONDS each, default 5 x 5 s, 32
# connections). Both configurations get the same saved list and the same
# requests: takes name their lease's pool in their metadata, renews send
# "{}"; only the configuration differs. Each run starts the server again on
# the saved list, so every run begins from the same leases. Prints requests
# per second, server CPU per request and p50/p99 latency, and the change in
# CPU per request with the pools listed. -k names the kinds to run
# ("renew take" by default).
# Server pinned to core 0, `wrk -t1` to core 1. Needs wrk and taskset
# (scripts/install-deps --bench) and a release build. Loopback only; every
# process started here is stopped by its pid. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
secs=5
pairs=5
conns=32
big=1000000
kinds="renew take"
out=
while getopts "b:d:p:c:n:k:o:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;; c) conns=$OPTARG ;;
    n) big=$OPTARG ;; k) kinds=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-pools.XXXXXX)}
mkdir -p "$out"
server_port=18090
results=$out/results.tsv
: >"$results"
log_tag=pools
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

seat_pools=cad-pro,viewer,analysis

make_leases() {  # count dir
  mkdir -p "$2"
  if [ ! -s "$2/seed.json" ]; then
    local pool=$(( $1 < 100000 ? $1 : 100000 ))
    log "writing $1 saved leases to $2 (pool $pool)"
    python3 "$here/gen_leases.py" "$1" "$2" --pool "$pool" --seat-pools "$seat_pools"
    mv "$2/floating_licenses.json" "$2/seed.json"
  fi
}

pools_yaml() {  # seats
  echo "seats:"
  echo "  pools:"
  local name
  for name in ${seat_pools//,/ }; do
    printf '    - name: %s\n      seats: %s\n' "$name" "$1"
  done
}

run_wrk() {  # n pools kind pair hosts_or_ids seconds
  local line t0 t1
  t0=$(cpu_ticks "$server_pid")
  line=$(taskset -c 1 wrk -t1 -c"$conns" -d"$6"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$server_port" -- "$3" "$5" | tee -a "$out/wrk.log" | grep '^RESULT' || true)
  t1=$(cpu_ticks "$server_pid")
  [ -n "$line" ] || { log "wrk gave no result (see $out/wrk.log)"; return 0; }
  [ "$4" = warm ] && return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$line" "$((t1 - t0))" >>"$results"
}

make_leases 1000 "$out/leases-1000"
make_leases "$big" "$out/leases-$big"

for n in 1000 "$big"; do
  for kind in $kinds; do
    pool=$out/leases-$n/ids.txt
    [ "$kind" = take ] && pool=$out/leases-$n/hosts.txt
    for ((p = 1; p <= pairs; p++)); do
      for pools in true false; do
        dir=$out/run-$n-$pools
        rm -rf "$dir"
        mkdir -p "$dir"
        if [ "$pools" = true ]; then
          write_config "$dir" true "$(pools_yaml "$n")"
        else
          write_config "$dir" true
        fi
        cp "$out/leases-$n/seed.json" "$dir/floating_licenses.json"
        start_server "$dir"
        settle "$dir" "$(head -1 "$out/leases-$n/ids.txt")"
        run_wrk "$n" "$pools" "$kind" warm "$pool" 1
        run_wrk "$n" "$pools" "$kind" "$p" "$pool" "$secs"
        if [ "$p" = 1 ]; then
          curl -s "http://127.0.0.1:$server_port/api/server/pools?apiKey=bench-api-key-not-secret" \
            >"$out/pools-$n-$pools-$kind.json"
        fi
        stop_pid "$server_pid"
      done
    done
    log "n=$n $kind: done"
  done
done

for f in "$out"/pools-*.json; do echo "$(basename "$f"): $(cat "$f")"; done
python3 "$here/summarize_pairs.py" "$results" pools listed none "with pools listed"
