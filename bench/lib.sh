# Shared helpers of the bench scripts (sourced, not run): starting and
# stopping the server by pid, waiting until it answers, its configuration.
# The sourcing script sets bin, server_port and log_tag first.

pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# The cores the servers (ours and nginx) run on, and the load generator's:
# taskset lists, set by the sourcing script's options.
server_cpus=${server_cpus:-0}
load_cpus=${load_cpus:-1}
# How many cores a taskset list ("0-3,8") names.
cpu_count() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

log() { echo "[$(date +%T) $log_tag, load avg $(cut -d' ' -f1-3 /proc/loadavg)] $*" >&2; }
now_ns() { date +%s%N; }
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/{print $2}' "/proc/$1/status"; }

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# Stops a process started here; sets last_ms to how long it took to exit.
stop_pid() {
  local pid=$1 t0 i
  t0=$(now_ns)
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "pid $pid did not stop in 60 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
  last_ms=$(( ($(now_ns) - t0) / 1000000 ))
}

# Waits until GET /api/server/config answers 200; fails after 120 s.
wait_serving() {
  local port=$1 i
  for ((i = 0; i < 12000; i++)); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/api/server/config")" = 200 ]; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}

write_config() {  # dir file_logging [extra yaml appended]
  cat >"$1/config.yml" <<EOF
server:
  port: $server_port
  leaseDuration: ${bench_lease_duration:-60}
  leaseDurationGracePeriod: 15
  maxConnectionsPerIp: ${bench_per_ip_cap:-256}
  maxLeasesPerIp: ${bench_per_ip_leases:-0}
auth:
  apiKey: "bench-api-key-not-secret"
logging:
  logLevel: 1
  console:
    enabled: false
  file:
    enabled: $2
    directory: ./logs
    maxBackups: 10
    maxSize: 1
EOF
  if [ $# -ge 3 ]; then printf '%s\n' "$3" >>"$1/config.yml"; fi
}

# The reference server: nginx with a worker per core of server_cpus (each
# bound to one of them, a listening socket each), no access log, keep-alive
# without limit, answering the two lease routes and the config read with
# fixed bodies (none may hold a quote, "$" or a backslash). Sets nginx_pid
# and nginx_worker (the worker pids, whose CPU is measured).
start_nginx() {  # dir port content_type take_body renew_body config_body
  local dir=$1
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $(cpu_count "$server_cpus");
worker_cpu_affinity auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  keepalive_time 1000h;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type "$3";
  server {
    listen 127.0.0.1:$2 reuseport;
    location = /api/floating-licenses { return 200 '$4'; }
    location /api/floating-licenses/ { return 200 '$5'; }
    location = /api/server/config { return 200 '$6'; }
  }
}
EOF
  taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_serving "$2" || { log "nginx did not start; see $dir/error.log"; exit 1; }
  nginx_worker=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
  [ -n "$nginx_worker" ] || { log "no nginx worker process"; exit 1; }
}

# Raises this shell's descriptor limit (and so its children's) to the hard
# limit; prints the limit in force.
raise_fd_limit() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  ulimit -n
}

# Kernel TCP memory in KiB (all sockets), from /proc/net/sockstat.
tcp_mem_kb() { awk '/^TCP:/{for(i=1;i<NF;i++) if($i=="mem") print $(i+1)*4}' /proc/net/sockstat; }
# User plus system CPU ticks (1/100 s) of processes, summed.
cpu_ticks() {
  local pid t=0
  for pid in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$t"
}
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# The first change after a start saves at once (the throttle is open); with
# a million leases that save takes seconds of CPU. It is set off by a renew
# of lease `id` and awaited, so a run that follows measures the steady
# state between saves.
settle() {  # dir id
  local inode t0
  inode=$(stat -c %i "$1/floating_licenses.json")
  curl -s -o /dev/null -X PUT -d '{}' "http://127.0.0.1:$server_port/api/floating-licenses/$2"
  t0=$(now_ns)
  while [ "$(stat -c %i "$1/floating_licenses.json")" = "$inode" ] &&
    [ $(( $(now_ns) - t0 )) -lt 120000000000 ]; do
    sleep 0.05
  done
}

# Starts the server pinned to server_cpus on the lease list in dir; sets
# server_pid, and last_ms to the milliseconds until it answered.
start_server() {
  local dir=$1 t0
  t0=$(now_ns)
  taskset -c "$server_cpus" "$bin" --start -c "$dir/config.yml" >"$dir/stdout.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  if ! wait_serving "$server_port"; then
    log "server did not answer; see $dir/stdout.log"
    exit 1
  fi
  last_ms=$(( ($(now_ns) - t0) / 1000000 ))
}


# Alternating runs of two configurations over the same saved leases, for
# the scripts that measure what one setting costs. The sourcing script
# sets out, here, conns, secs, pairs, big, kinds and results, and defines
# variant_yaml (n on: the YAML appended for on = true or false) and may set
# seat_pools (gen_leases.py --seat-pools). Each run starts the server again
# on the saved list, so every run begins from the same leases. The results
# go to $results for summarize_pairs.py; after_first_run (n on kind), if
# defined, runs once per case while the server still serves, and
# before_run (n on) and after_run around each measured run.
make_leases() {  # count dir
  mkdir -p "$2"
  if [ ! -s "$2/seed.json" ]; then
    local pool=$(( $1 < 100000 ? $1 : 100000 ))
    log "writing $1 saved leases to $2 (pool $pool)"
    python3 "$here/gen_leases.py" "$1" "$2" --pool "$pool" ${seat_pools:+--seat-pools "$seat_pools"}
    mv "$2/floating_licenses.json" "$2/seed.json"
  fi
}

run_wrk() {  # n on kind pair hosts_or_ids seconds
  local line t0 t1
  t0=$(cpu_ticks "$server_pid")
  line=$(taskset -c "$load_cpus" wrk -t"$(cpu_count "$load_cpus")" -c"$conns" -d"$6"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$server_port" -- "$3" "$5" | tee -a "$out/wrk.log" | grep '^RESULT' || true)
  t1=$(cpu_ticks "$server_pid")
  [ -n "$line" ] || { log "wrk gave no result (see $out/wrk.log)"; return 0; }
  [ "$4" = warm ] && return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$line" "$((t1 - t0))" >>"$results"
}

run_pairs() {
  local n kind pool p on dir
  make_leases 1000 "$out/leases-1000"
  make_leases "$big" "$out/leases-$big"
  for n in 1000 "$big"; do
    for kind in $kinds; do
      pool=$out/leases-$n/ids.txt
      [ "$kind" = take ] && pool=$out/leases-$n/hosts.txt
      for ((p = 1; p <= pairs; p++)); do
        for on in true false; do
          dir=$out/run-$n-$on
          rm -rf "$dir"
          mkdir -p "$dir"
          write_config "$dir" true "$(variant_yaml "$n" "$on")"
          cp "$out/leases-$n/seed.json" "$dir/floating_licenses.json"
          start_server "$dir"
          settle "$dir" "$(head -1 "$out/leases-$n/ids.txt")"
          run_wrk "$n" "$on" "$kind" warm "$pool" 1
          if declare -F before_run >/dev/null; then before_run "$n" "$on"; fi
          run_wrk "$n" "$on" "$kind" "$p" "$pool" "$secs"
          if declare -F after_run >/dev/null; then after_run; fi
          if [ "$p" = 1 ] && declare -F after_first_run >/dev/null; then
            after_first_run "$n" "$on" "$kind"
          fi
          stop_pid "$server_pid"
        done
      done
      log "n=$n $kind: done"
    done
  done
}
