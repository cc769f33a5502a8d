#!/usr/bin/env bash
# usage: bench/metrics.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-k KINDS] [-o DIR]
#
# What the metrics cost. Renew and take at 1,000 and BIG (default
# 1,000,000) live leases over three listed seat pools, with
# monitoring.metrics true (and /metrics scraped every second during the
# run, far more often than Prometheus would) and false, in alternating
# runs (PAIRS pairs of SECONDS each, default 5 x 5 s, 32 connections).
# Prints requests per second, server CPU per request and p50/p99 latency,
# the change in CPU per request with the metrics on, and the time one
# scrape takes at each size. -k names the kinds ("renew take" by default).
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

out=${out:-$(mktemp -d /tmp/corvane-metrics.XXXXXX)}
mkdir -p "$out"
server_port=18090
results=$out/results.tsv
: >"$results"
log_tag=metrics
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

seat_pools=cad-pro,viewer,analysis
scrape_url="http://127.0.0.1:$server_port/metrics?apiKey=bench-api-key-not-secret"

variant_yaml() {  # n on
  printf 'monitoring:\n  metrics: %s\nseats:\n  pools:\n' "$2"
  local name
  for name in ${seat_pools//,/ }; do
    printf '    - name: %s\n      seats: %s\n' "$name" "$1"
  done
}

# A scrape a second on core 1 beside wrk while a run with the metrics on
# lasts; its CPU on the server counts against the metrics.
before_run() {  # n on
  [ "$2" = true ] || return 0
  (while :; do taskset -c 1 curl -s -o /dev/null "$scrape_url"; sleep 1; done) &
  scraper=$!
}
after_run() {
  [ -n "${scraper:-}" ] || return 0
  kill "$scraper" 2>/dev/null || true
  wait "$scraper" 2>/dev/null || true
  scraper=
}

after_first_run() {  # n on kind
  [ "$2" = true ] || return 0
  local i
  for i in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{time_total}\n' "$scrape_url"
  done | sort -n | sed -n 3p >"$out/scrape-$1-$3.txt"
  curl -s "$scrape_url" >"$out/metrics-$1-$3.txt"
}

run_pairs

for n in 1000 "$big"; do
  for f in "$out"/scrape-"$n"-*.txt; do
    [ -f "$f" ] && echo "median scrape at n=$n ($(basename "$f" .txt)): $(cat "$f") s"
  done
done
python3 "$here/summarize_pairs.py" "$results" metrics on off "with the metrics on"
