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

pools_yaml() {  # seats
  echo "seats:"
  echo "  pools:"
  local name
  for name in ${seat_pools//,/ }; do
    printf '    - name: %s\n      seats: %s\n' "$name" "$1"
  done
}

# Usage history off in both, so only the pools differ.
variant_yaml() {  # n on
  printf 'usage:\n  enabled: false\n'
  if [ "$2" = true ]; then pools_yaml "$1"; fi
}

after_first_run() {  # n on kind
  curl -s "http://127.0.0.1:$server_port/api/server/pools?apiKey=bench-api-key-not-secret" \
    >"$out/pools-$1-$2-$3.json"
}

run_pairs

for f in "$out"/pools-*.json; do echo "$(basename "$f"): $(cat "$f")"; done
python3 "$here/summarize_pairs.py" "$results" pools listed none "with pools listed"
