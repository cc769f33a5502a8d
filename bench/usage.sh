#!/usr/bin/env bash
# usage: bench/usage.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-k KINDS] [-o DIR]
#
# What the usage history costs. Renew and take at 1,000 and BIG (default
# 1,000,000) live leases over three seat pools (listed in both, seats above
# the population), with usage.enabled true and false in alternating runs
# (PAIRS pairs of SECONDS each, default 5 x 5 s, 32 connections). Prints
# requests per second, server CPU per request and p50/p99 latency, and the
# change in CPU per request with the history on; then the size of usage.db
# after the runs. -k names the kinds to run ("renew take" by default).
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

out=${out:-$(mktemp -d /tmp/corvane-usage.XXXXXX)}
mkdir -p "$out"
server_port=18090
results=$out/results.tsv
: >"$results"
log_tag=usage
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

seat_pools=cad-pro,viewer,analysis

variant_yaml() {  # n on
  printf 'usage:\n  enabled: %s\nseats:\n  pools:\n' "$2"
  local name
  for name in ${seat_pools//,/ }; do
    printf '    - name: %s\n      seats: %s\n' "$name" "$1"
  done
}

after_first_run() {  # n on kind
  [ "$2" = true ] || return 0
  curl -s "http://127.0.0.1:$server_port/api/usage?step=minute&apiKey=bench-api-key-not-secret" \
    >"$out/usage-$1-$3.json"
}

run_pairs

for f in "$out"/usage-*.json; do echo "$(basename "$f"): $(head -c 600 "$f")"; done
for n in 1000 "$big"; do
  [ -f "$out/run-$n-true/usage.db" ] && echo "usage.db after n=$n: $(stat -c %s "$out/run-$n-true/usage.db") bytes"
done
python3 "$here/summarize_pairs.py" "$results" usage on off "with the usage history on"
