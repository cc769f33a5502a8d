#!/usr/bin/env bash
# usage: bench/hostile.sh [-b BINARY] [-d SECONDS] [-s SLOW] [-r NOREAD] [-i IDLE] [-R "STEPS"] [-P] [-o DIR]
#
# Slow and hostile clients against normal ones. Normal clients: 50 keep-alive
# connections renewing every 10 ms, plus 4 clients that open a new
# connection for every renewal (what a newly started client sees), each
# measured for SECONDS (default 6).
#  1. baseline; while NOREAD (100) clients pipeline requests and never read
#     the answers (until the socket buffers on both sides are full); once
#     they are full, with SLOW (100) clients sending a request one byte a
#     second and IDLE (1,000) clients that connect and send nothing added;
#     and after they all left;
#  2. idle connections ramped up (STEPS, by default 1,000 5,000 10,000
#     15,000, just below and past the server's descriptor limit):
#     normal latency, new-connection success, memory at each step; a
#     long-lived keep-alive client shows whether established clients go on.
# There is no idle time-out by design, so the ramp shows how many such
# connections it takes to deny service. The server closes a never-reading
# client 10 s after its answers stop moving, so the mixed row may see fewer. The server runs pinned to core 0,
# the clients to core 1. Loopback only; every process started here is
# stopped by its pid. -P stops after step 1. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
client=$root/build/release/bench/corvane_conn_client
secs=6
slow=100
noread=100
idle=1000
steps=
part1_only=false
out=
while getopts "b:d:s:r:i:R:Po:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; s) slow=$OPTARG ;; r) noread=$OPTARG ;;
    i) idle=$OPTARG ;; R) steps=$OPTARG ;; P) part1_only=true ;; o) out=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for f in "$bin" "$client"; do
  [ -x "$f" ] || { echo "missing $f (cmake --build --preset release)" >&2; exit 2; }
done
out=${out:-$(mktemp -d /tmp/corvane-hostile.XXXXXX)}
mkdir -p "$out"
server_port=18093
log_tag=hostile
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
limit=$(raise_fd_limit)
log "descriptor limit $limit; results in $out"

dir=$out/server
mkdir -p "$dir"
python3 "$here/gen_leases.py" 1000 "$dir" --pool 1000
write_config "$dir" false
start_server "$dir"
spid=$server_pid

# Starts a client in the background pinned to core 1; sets started_pid.
spawn_client() {  # label mode connections [more options]
  local label=$1 mode=$2 n=$3
  shift 3
  taskset -c 1 "$client" --port "$server_port" --ids "$dir/ids.txt" --mode "$mode" \
    --connections "$n" --label "$label" "$@" >"$out/$label.txt" 2>"$out/$label.log" &
  started_pid=$!
  pids+=("$started_pid")
}

stop_client() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$out/$1.txt"; }
msf() { awk -v v="$1" 'BEGIN{printf "%.2f", v/1000}'; }

# Normal clients for SECONDS; prints one Markdown table row.
measure() {  # label hostile_text
  local a b
  spawn_client "$1-keepalive" renew 50 --interval-ms 10 --duration "$secs" --timeout-ms 3000
  a=$started_pid
  spawn_client "$1-fresh" fresh 4 --interval-ms 100 --duration "$secs" --timeout-ms 2000
  b=$started_pid
  wait "$a" || true
  forget_pid "$a"
  wait "$b" || true
  forget_pid "$b"
  local k=$1-keepalive f=$1-fresh
  printf '| %s | %s | %s | %s | %s | %s | %s/%s | %s | %s | %d | %d | %d | %s |\n' \
    "$2" "$(field "$k" rps)" "$(msf "$(field "$k" p50_us)")" "$(msf "$(field "$k" p99_us)")" \
    "$(field "$k" connect_errors)/$(field "$k" io_errors)" \
    "$(msf "$(field "$f" p99_us)")" "$(field "$f" ok)" \
    "$(( $(field "$f" ok) + $(field "$f" connect_errors) + $(field "$f" io_errors) ))" \
    "$(field "$f" io_errors)" "$(field "$f" connect_errors)" \
    "$(( $(rss_kb "$spid") / 1024 ))" "$(fd_count "$spid")" "$(( $(tcp_mem_kb) / 1024 ))" \
    "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$out/table.md"
}

header='| hostile connections | keep-alive renew/s | keep-alive p50 ms | keep-alive p99 ms | keep-alive connect/io errors | new-connection p99 ms | new connections served | new: timed out | new: refused | server RSS MiB | server fds | kernel TCP MiB | load1 |'
sep='|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
{ echo "$header"; echo "$sep"; } | tee "$out/table.md"

# 1. Baseline, then with the three kinds of hostile client.
measure base "none"
tcp0=$(tcp_mem_kb)
rss0=$(rss_kb "$spid")
spawn_client noread noread "$noread" --duration 100000
p_noread=$started_pid
sleep 1
measure flood "$noread never-reading, while their requests flow"
# Full buffers: the clients can send no more and the server has answered
# all it can (its CPU use falls to nothing; at most two minutes).
sent() { grep -o ' ok=[0-9]*' "$out/noread.log" | tail -1; }
flood_from=$(now_ns)
while [ $(( $(now_ns) - flood_from )) -lt 120000000000 ]; do
  t0=$(cpu_ticks "$spid")
  sleep 2
  [ $(( $(cpu_ticks "$spid") - t0 )) -le 4 ] && break
done
flood_ms=$(( ($(now_ns) - flood_from) / 1000000 ))
tcp_noread=$(tcp_mem_kb)
spawn_client slow slow "$slow" --duration 100000
p_slow=$started_pid
spawn_client idle idle "$idle" --duration 100000
p_idle=$started_pid
sleep 3
rss_mixed=$(rss_kb "$spid")
tcp_mixed=$(tcp_mem_kb)
measure mixed "$noread never-reading (buffers full) + $slow slow + $idle idle"
for p in "$p_slow" "$p_noread" "$p_idle"; do stop_client "$p"; done
sleep 2
measure after "none (hostile clients gone)"

if [ "$part1_only" = false ]; then
# 2. Idle connections up to past the descriptor limit, 5,000 per client
# process so no client meets its own limit.
spawn_client resident renew 20 --interval-ms 10 --duration 100000 --timeout-ms 3000
p_resident=$started_pid
sleep 2
idle_pids=()
have=0
if [ -z "$steps" ]; then
  steps="1000 5000 10000 15000"
  [ "$limit" = unlimited ] || steps="$steps $((limit - 200)) $((limit + 1000))"
fi
for target in $steps; do
  while [ "$have" -lt "$target" ]; do
    n=$((target - have))
    [ "$n" -gt 5000 ] && n=5000
    spawn_client "idle-$have" idle "$n" --duration 100000 --open-rate 10000
    idle_pids+=("$started_pid")
    have=$((have + n))
  done
  sleep 3
  ok_before=$(grep -o ' ok=[0-9]*' "$out/resident.log" | tail -1)
  measure "ramp-$target" "$target idle"
  ok_after=$(grep -o ' ok=[0-9]*' "$out/resident.log" | tail -1)
  echo "resident keep-alive client at $target idle: $ok_before -> $ok_after" | tee -a "$out/resident.md"
done
for p in "${idle_pids[@]}"; do stop_client "$p"; done
sleep 3
measure recovered "none (idle clients gone)"
stop_client "$p_resident"
fi
hwm=$(hwm_kb "$spid")
stop_pid "$spid"

echo
echo "| memory | value |"
echo "|---|---:|"
echo "| kernel TCP memory per never-reading connection, buffers full (both ends, KiB) | $(( (tcp_noread - tcp0) / noread )) |"
echo "| requests the never-reading clients got into the buffers, per connection | $(( $(sent | tr -dc 0-9) / noread )) |"
echo "| time until the server had answered all it could of them (s, from the flood measurement's end) | $(( flood_ms / 1000 )) |"
echo "| server RSS growth with the hostile mix (MiB) | $(( (rss_mixed - rss0) / 1024 )) |"
echo "| kernel TCP memory with the hostile mix (MiB) | $(( tcp_mixed / 1024 )) |"
echo "| server VmHWM (MiB) | $(( hwm / 1024 )) |"
echo "| descriptor limit | $limit |"
echo
[ "$part1_only" = true ] || cat "$out/resident.md"
