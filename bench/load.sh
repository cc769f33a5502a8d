#!/usr/bin/env bash
# usage: bench/load.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n BIG] [-r RESTARTS] [-R] [-C SERVER_CPUS] [-L LOAD_CPUS] [-o DIR]
#
# HTTP load test of the lease endpoints against nginx as the reference. The
# server under test and nginx (one worker, no access log, keep-alive without
# limit, a fixed body as long as the server's answer) both run pinned to
# SERVER_CPUS (a taskset list, default 0; nginx with a worker per core), wrk
# pinned to LOAD_CPUS (default 1, a thread per core); runs alternate server, nginx,
# server, nginx in PAIRS short pairs and the median ratio is quoted.
# Cases: renew (PUT over a pool of lease ids) and take (POST over a pool of
# host names whose leases are live, so every take refreshes one) at 1,000 and
# BIG (default 1,000,000) live leases, restored from a generated saved list,
# with file logging off and on. Also: resident memory per live lease and the
# time a restart with BIG saved leases takes until the server answers, with
# the CPU time it used, and the cost of one background save of that list.
# -R measures only the restarts (and the save), on the list in DIR if a
# previous run left one there.
# Needs wrk, nginx-light and taskset (scripts/install-deps --bench) and a
# release build (cmake --preset release && cmake --build --preset release).
# Loopback only; every process started here is stopped by its pid.
# Not part of CI: a person runs it and reads the tables at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
secs=5
pairs=5
conns=32
big=1000000
restarts=3
restart_only=false
out=
while getopts "b:d:p:c:n:r:RC:L:o:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;; c) conns=$OPTARG ;;
    n) big=$OPTARG ;; r) restarts=$OPTARG ;; R) restart_only=true ;; o) out=$OPTARG ;;
    C) server_cpus=$OPTARG ;; L) load_cpus=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }
[ "$(nproc)" -ge 2 ] || { echo "needs two cores (server on 0, wrk on 1)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-load.XXXXXX)}
mkdir -p "$out"
server_port=18090
nginx_port=18091
results=$out/results.tsv
facts=$out/facts.tsv
if [ "$restart_only" = false ]; then : >"$results"; fi
: >"$facts"
log_tag=load
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
fact() { printf '%s\t%s\n' "$1" "$2" >>"$facts"; }

live_count() {
  curl -s "http://127.0.0.1:$server_port/api/server/stats?apiKey=bench-api-key-not-secret"
}

# One wrk run; appends a line to results.tsv with the CPU ticks (1/100 s)
# the server used meanwhile: on a shared machine requests per CPU-second
# compare the two servers even when they get different shares of core 0.
run_wrk() {  # n logging kind server pair port pool_file seconds cpu_pid
  local line load1 t0 t1
  load1=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(cpu_ticks $9)
  line=$(taskset -c "$load_cpus" wrk -t"$(cpu_count "$load_cpus")" -c"$conns" -d"$8"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$6" -- "$3" "$7" | tee -a "$out/wrk.log" | grep '^RESULT' || true)
  t1=$(cpu_ticks $9)
  [ -n "$line" ] || { log "wrk gave no result (see $out/wrk.log)"; return 0; }
  [ "$5" = warm ] && return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$load1" "$line" \
    "$((t1 - t0))" >>"$results"
}

make_leases() {  # count dir
  mkdir -p "$2"
  if [ ! -s "$2/seed.json" ]; then
    local pool=$(( $1 < 100000 ? $1 : 100000 ))
    log "writing $1 saved leases to $2 (pool $pool)"
    python3 "$here/gen_leases.py" "$1" "$2" --pool "$pool"
    mv "$2/floating_licenses.json" "$2/seed.json"
  fi
}

# nginx answers the two lease routes with bodies copied from the server's
# own answers, so both send the same number of body bytes.
start_load_nginx() {
  start_nginx "$out/nginx" "$nginx_port" "text/plain; charset=utf-8" \
    "$(cat "$out/take_body.txt")" "$(cat "$out/renew_body.txt")" '{}'
}

median() { python3 -c 'import statistics,sys; print(int(statistics.median(int(x) for x in sys.argv[1:])))' "$@"; }

log "results in $out; $pairs pairs of ${secs} s per case, servers on cores $server_cpus, wrk on $load_cpus -c$conns"
fact loadavg_start "$(cut -d' ' -f1-3 /proc/loadavg)"
small=1000
make_leases "$small" "$out/leases-$small"
make_leases "$big" "$out/leases-$big"

if [ "$restart_only" = false ]; then
# Memory of an empty server, then the bodies nginx will send.
empty=$out/empty
mkdir -p "$empty"
write_config "$empty" false
start_server "$empty"
curl -s -o /dev/null "http://127.0.0.1:$server_port/api/server/config"
fact rss_kb_0 "$(rss_kb "$server_pid")"
curl -s -X POST -d '{"hostname":"bench-h0","os":"linux"}' \
  "http://127.0.0.1:$server_port/api/floating-licenses" >"$out/take_body.txt"
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$out/take_body.txt")
curl -s -X PUT -d '{}' "http://127.0.0.1:$server_port/api/floating-licenses/$id" >"$out/renew_body.txt"
stop_pid "$server_pid"
# nginx's `return` text: no quote or variable characters can occur in it.
grep -q "[\$'\\\\]" "$out/take_body.txt" "$out/renew_body.txt" && { log "answer not usable as nginx text"; exit 1; }
fact body_bytes_take "$(wc -c <"$out/take_body.txt")"
fact body_bytes_renew "$(wc -c <"$out/renew_body.txt")"
start_load_nginx

for n in "$small" "$big"; do
  for logging in false true; do
    dir=$out/run-$n-$logging
    rm -rf "$dir"
    mkdir -p "$dir"
    write_config "$dir" "$logging"
    cp "$out/leases-$n/seed.json" "$dir/floating_licenses.json"
    log "case n=$n file_logging=$logging: starting"
    start_server "$dir"
    fact "start_ms_$n-$logging" "$last_ms"
    fact "rss_kb_idle_$n-$logging" "$(rss_kb "$server_pid")"
    for kind in renew take; do
      pool=$out/leases-$n/ids.txt
      [ "$kind" = take ] && pool=$out/leases-$n/hosts.txt
      run_wrk "$n" "$logging" "$kind" corvane warm "$server_port" "$pool" 1 "$server_pid"
      run_wrk "$n" "$logging" "$kind" nginx warm "$nginx_port" "$pool" 1 "$nginx_worker"
      for ((p = 1; p <= pairs; p++)); do
        run_wrk "$n" "$logging" "$kind" corvane "$p" "$server_port" "$pool" "$secs" "$server_pid"
        run_wrk "$n" "$logging" "$kind" nginx "$p" "$nginx_port" "$pool" "$secs" "$nginx_worker"
      done
    done
    fact "live_after_$n-$logging" "$(live_count)"
    fact "rss_kb_after_$n-$logging" "$(rss_kb "$server_pid")"
    fact "hwm_kb_$n-$logging" "$(hwm_kb "$server_pid")"
    stop_pid "$server_pid"
    fact "stop_ms_$n-$logging" "$last_ms"
    log "case n=$n file_logging=$logging: done"
  done
done
fi

# Restarts on the list the server itself saved at its last stop. After the
# first start one take sets off a background save (the first after a start
# is not held back by the throttle); its end is the file's new inode.
dir=$out/run-$big-false
if [ ! -s "$dir/floating_licenses.json" ]; then
  mkdir -p "$dir"
  write_config "$dir" false
  cp "$out/leases-$big/seed.json" "$dir/floating_licenses.json"
fi
starts=() stops=() cpus=()
for ((i = 1; i <= restarts; i++)); do
  start_server "$dir"
  starts+=("$last_ms")
  cpus+=("$(cpu_ticks "$server_pid")0")
  if [ "$i" = 1 ]; then
    fact rss_kb_idle_restored "$(rss_kb "$server_pid")"
    inode=$(stat -c %i "$dir/floating_licenses.json")
    t0=$(now_ns)
    c0=$(cpu_ticks "$server_pid")
    curl -s -o /dev/null -X POST -d '{"hostname":"bench-save-probe"}' \
      "http://127.0.0.1:$server_port/api/floating-licenses"
    while [ "$(stat -c %i "$dir/floating_licenses.json")" = "$inode" ] &&
      [ $(( $(now_ns) - t0 )) -lt 300000000000 ]; do
      sleep 0.02
    done
    fact background_save_ms "$(( ($(now_ns) - t0) / 1000000 ))"
    fact background_save_cpu_ms "$(( ($(cpu_ticks "$server_pid") - c0) * 10 ))"
    fact rss_kb_after_save "$(rss_kb "$server_pid")"
  fi
  stop_pid "$server_pid"
  stops+=("$last_ms")
done
fact restart_start_ms "$(median "${starts[@]}") (runs: ${starts[*]})"
fact restart_start_cpu_ms "$(median "${cpus[@]}") (runs: ${cpus[*]})"
fact restart_stop_ms "$(median "${stops[@]}") (runs: ${stops[*]}; includes the save at stop)"
fact saved_file_bytes "$(wc -c <"$dir/floating_licenses.json")"
fact loadavg_end "$(cut -d' ' -f1-3 /proc/loadavg)"
[ "$restart_only" = true ] || stop_pid "$nginx_pid"
[ "$restart_only" = true ] || python3 "$here/summarize_load.py" "$out" "$big"
[ "$restart_only" = false ] || cat "$facts"
