#!/usr/bin/env bash
# usage: bench/connections.sh [-b BINARY] [-k HELD] [-u BURST] [-d SECONDS] [-i INTERVAL_MS] [-o DIR]
#
# Connection load: HELD (default 10,000) keep-alive connections, each
# renewing a lease every INTERVAL_MS (default 3000; a real client renews
# well inside the 60-second lease), then, while they run, a burst of BURST
# (default 8,000) new connections that renew at once and then keep renewing
# like the others. Reports whether the server kept answering, whether
# anything was refused or reset, the answer latencies, and the server's
# resident memory and descriptors before, at the peak and after the clients
# left.
# The server runs pinned to core 0, the client (bench's corvane_conn_client)
# to core 1. Descriptor limits are raised to the hard limit; HELD + BURST
# must stay below it for both processes. The client spreads its
# connections over 64 loopback source addresses (one address has too few
# ephemeral ports for this many connections and TIME_WAIT leftovers).
# Loopback only; every process started here is stopped by its pid.
# Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
client=$root/build/release/bench/corvane_conn_client
held=10000
burst=8000
secs=20
interval=3000
out=
while getopts "b:k:u:d:i:o:" o; do
  case $o in
    b) bin=$OPTARG ;; k) held=$OPTARG ;; u) burst=$OPTARG ;; d) secs=$OPTARG ;;
    i) interval=$OPTARG ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for f in "$bin" "$client"; do
  [ -x "$f" ] || { echo "missing $f (cmake --build --preset release)" >&2; exit 2; }
done
out=${out:-$(mktemp -d /tmp/corvane-conns.XXXXXX)}
mkdir -p "$out"
server_port=18092
log_tag=connections
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

limit=$(raise_fd_limit)
total=$((held + burst))
if [ "$limit" != unlimited ] && [ "$total" -ge $((limit - 64)) ]; then
  echo "descriptor limit $limit is too low for $total connections; lower -k/-u" >&2
  exit 2
fi
log "descriptor limit $limit; $held held + $burst burst connections; results in $out"

dir=$out/server
mkdir -p "$dir"
python3 "$here/gen_leases.py" "$total" "$dir" --pool "$total"
# Thousands of connections come from a few dozen loopback addresses: no
# per-address cap here, this measures the server's own connection limits.
bench_per_ip_cap=0
write_config "$dir" false
start_server "$dir"
spid=$server_pid
rss_start=$(rss_kb "$spid")
tcp_start=$(tcp_mem_kb)

# Samples the server once a second until told to stop: time, RSS KiB,
# descriptors, kernel TCP KiB, CPU ticks used since the last sample.
sampler() {
  local ticks last
  last=$(cpu_ticks "$spid")
  while kill -0 "$spid" 2>/dev/null; do
    ticks=$(cpu_ticks "$spid")
    printf '%s\t%s\t%s\t%s\t%s\n' "$(date +%s)" "$(rss_kb "$spid")" "$(fd_count "$spid")" \
      "$(tcp_mem_kb)" "$((ticks - last))"
    last=$ticks
    sleep 1
  done
}
taskset -c 1 "$client" --port "$server_port" --mode renew --connections "$held" \
  --ids "$dir/ids.txt" --interval-ms "$interval" --open-rate 2000 \
  --duration "$secs" --burst "$burst" --burst-after 8 --timeout-ms 10000 \
  --label held+burst >"$out/client.txt" 2>"$out/client.log" &
client_pid=$!
pids+=("$client_pid")
sampler >"$out/samples.tsv" &
sampler_pid=$!
pids+=("$sampler_pid")

wait "$client_pid" || true
forget_pid "$client_pid"
sleep 2  # the server notices the closed connections
rss_after=$(rss_kb "$spid")
fds_after=$(fd_count "$spid")
still=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$server_port/api/server/config")
kill -TERM "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
forget_pid "$sampler_pid"
rss_peak=$(sort -t$'\t' -k2,2n "$out/samples.tsv" | tail -1 | cut -f2)
fds_peak=$(sort -t$'\t' -k3,3n "$out/samples.tsv" | tail -1 | cut -f3)
tcp_peak=$(sort -t$'\t' -k4,4n "$out/samples.tsv" | tail -1 | cut -f4)
hwm=$(hwm_kb "$spid")
cpu_peak=$(sort -t$'\t' -k5,5n "$out/samples.tsv" | tail -1 | cut -f5)
cpu_mean=$(awk -F'\t' 'NR>1{s+=$5;n++} END{if(n) printf "%.0f", s/n}' "$out/samples.tsv")
stop_pid "$spid"

r=$(grep '^RESULT' "$out/client.txt" || echo "RESULT none")
val() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$r"; }
cat <<EOF

| connection load ($held held, renewing every $interval ms; burst of $burst new after 8 s) | value |
|---|---:|
| held connections opened / connect errors | $(val connected) / $(val connect_errors) |
| renewals answered 200 / other status / reset, closed or timed out | $(val ok) / $(val bad_status) / $(val io_errors) |
| renewals a second (measured window, $secs s) | $(val rps) |
| renew latency p50 / p99 / p99.9 / max (ms) | $(awk -v a="$(val p50_us)" -v b="$(val p99_us)" -v c="$(val p999_us)" -v d="$(val max_us)" 'BEGIN{printf "%.2f / %.2f / %.2f / %.2f", a/1000, b/1000, c/1000, d/1000}') |
| renew latency before the burst p50 / p99 (ms) | $(awk -v a="$(val before_burst_p50_us)" -v b="$(val before_burst_p99_us)" 'BEGIN{printf "%.2f / %.2f", a/1000, b/1000}') |
| renew latency from the burst on p50 / p99 (ms) | $(awk -v a="$(val from_burst_p50_us)" -v b="$(val from_burst_p99_us)" 'BEGIN{printf "%.2f / %.2f", a/1000, b/1000}') |
| connect time of held connections p99 / max (ms) | $(awk -v a="$(val connect_p99_us)" -v b="$(val connect_max_us)" 'BEGIN{printf "%.2f / %.2f", a/1000, b/1000}') |
| burst connections served / failed | $(val burst_ok) / $(val burst_errors) |
| burst connect + first answer p50 / p99 / max (ms) | $(awk -v a="$(val burst_first_p50_us)" -v b="$(val burst_first_p99_us)" -v c="$(val burst_first_max_us)" 'BEGIN{printf "%.1f / %.1f / %.1f", a/1000, b/1000, c/1000}') |
| server RSS at start / peak / after clients left (MiB) | $((rss_start / 1024)) / $((rss_peak / 1024)) / $((rss_after / 1024)) |
| server RSS peak minus start, per open connection (bytes) | $(( (rss_peak - rss_start) * 1024 / total )) |
| server VmHWM (MiB) | $((hwm / 1024)) |
| server descriptors at peak / after | $fds_peak / $fds_after |
| kernel TCP memory at start / peak (MiB, all sockets) | $((tcp_start / 1024)) / $((tcp_peak / 1024)) |
| server CPU, mean / busiest second (% of one core; 100 = all of core 0) | $cpu_mean / $cpu_peak |
| server answers after the clients left | $still |
| descriptor limit (server and client) / listen backlog (somaxconn) | $limit / $(cat /proc/sys/net/core/somaxconn) |
| load average at the end | $(cut -d' ' -f1-3 /proc/loadavg) |
EOF
