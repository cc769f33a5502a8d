#!/usr/bin/env bash
# usage: bench/request_cost.sh [-b BINARY] [-d SECONDS] [-p PAIRS] [-c CONNECTIONS] [-n LEASES] [-k KINDS] [-C SERVER_CPUS] [-L LOAD_CPUS] [-o DIR]
#
# Server CPU per request against nginx, case by case: the config read (no
# lease work), renew and take (a refresh) at LEASES live leases (default
# 1,000), with file logging on and the journal and usage history at their
# defaults. Both servers run pinned to SERVER_CPUS (a taskset list, default
# 0; nginx with a worker per core) and wrk on LOAD_CPUS (default 1, a wrk
# thread per core);
# runs alternate server, nginx in PAIRS pairs and the median of each is
# quoted, with the per-CPU ratio (nginx's CPU per request over ours: 1.0 is
# as cheap as nginx). nginx answers each route with a fixed body as long as
# the server's own answer.
# Needs wrk, nginx-light and taskset (scripts/install-deps --bench) and a
# release build. Loopback only; every process started here is stopped by
# its pid. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin/corvane
secs=3
pairs=3
conns=64
leases=1000
kinds="config renew take"
out=
while getopts "b:d:p:c:n:k:C:L:o:" o; do
  case $o in
    b) bin=$OPTARG ;; d) secs=$OPTARG ;; p) pairs=$OPTARG ;; c) conns=$OPTARG ;;
    n) leases=$OPTARG ;; k) kinds=$OPTARG ;; o) out=$OPTARG ;;
    C) server_cpus=$OPTARG ;; L) load_cpus=$OPTARG ;;
    *) sed -n 2p "$0" >&2; exit 2 ;;
  esac
done
for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build the release preset)" >&2; exit 2; }
[ "$(nproc)" -ge 2 ] || { echo "needs two cores (servers on 0, wrk on 1)" >&2; exit 2; }

out=${out:-$(mktemp -d /tmp/corvane-cost.XXXXXX)}
mkdir -p "$out"
server_port=18094
nginx_port=18095
results=$out/results.tsv
: >"$results"
log_tag=cost
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

leases_dir=$out/leases-$leases
mkdir -p "$leases_dir"
if [ ! -s "$leases_dir/seed.json" ]; then
  log "writing $leases saved leases"
  python3 "$here/gen_leases.py" "$leases" "$leases_dir" --pool "$(( leases < 100000 ? leases : 100000 ))"
  mv "$leases_dir/floating_licenses.json" "$leases_dir/seed.json"
fi

dir=$out/server
rm -rf "$dir"
mkdir -p "$dir"
write_config "$dir" true
cp "$leases_dir/seed.json" "$dir/floating_licenses.json"
start_server "$dir"
settle "$dir" "$(head -1 "$leases_dir/ids.txt")"
# The bodies nginx sends: the server's own answers.
curl -s "http://127.0.0.1:$server_port/api/server/config" >"$out/config_body.txt"
curl -s -X POST -d "{\"hostname\":\"$(head -1 "$leases_dir/hosts.txt" | cut -d' ' -f1)\",\"os\":\"linux\"}" \
  "http://127.0.0.1:$server_port/api/floating-licenses" >"$out/take_body.txt"
curl -s -X PUT -d '{}' "http://127.0.0.1:$server_port/api/floating-licenses/$(head -1 "$leases_dir/ids.txt")" \
  >"$out/renew_body.txt"
grep -q "[\$'\\\\]" "$out"/*_body.txt && { log "answer not usable as nginx text"; exit 1; }

start_nginx "$out/nginx" "$nginx_port" application/json "$(cat "$out/take_body.txt")" \
  "$(cat "$out/renew_body.txt")" "$(cat "$out/config_body.txt")"

one_run() {  # kind who pair port cpu_pid seconds
  local args line t0 t1
  case $1 in
    config) args=(get /api/server/config) ;;
    renew) args=(renew "$leases_dir/ids.txt") ;;
    take) args=(take "$leases_dir/hosts.txt") ;;
  esac
  t0=$(cpu_ticks $5)
  line=$(taskset -c "$load_cpus" wrk -t"$(cpu_count "$load_cpus")" -c"$conns" -d"$6"s -s "$here/wrk/lease.lua" \
    "http://127.0.0.1:$4" -- "${args[@]}" | tee -a "$out/wrk.log" | grep '^RESULT' || true)
  t1=$(cpu_ticks $5)
  [ -n "$line" ] || { log "wrk gave no result (see $out/wrk.log)"; return 0; }
  [ "$3" = warm ] && return 0
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$line" "$((t1 - t0))" >>"$results"
}

log "results in $out; $pairs pairs of ${secs} s per case, servers on cores $server_cpus, wrk on $load_cpus -c$conns, $leases leases"
for kind in $kinds; do
  one_run "$kind" corvane warm "$server_port" "$server_pid" 1
  one_run "$kind" nginx warm "$nginx_port" "$nginx_worker" 1
  for ((p = 1; p <= pairs; p++)); do
    one_run "$kind" corvane "$p" "$server_port" "$server_pid" "$secs"
    one_run "$kind" nginx "$p" "$nginx_port" "$nginx_worker" "$secs"
  done
done
stop_pid "$server_pid"
stop_pid "$nginx_pid"
python3 - "$results" "$conns" "$leases" "$server_cpus" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    kind, who, _pair, result, ticks = line.rstrip("\n").split("\t")
    f = {k: int(v) for k, v in (kv.split("=") for kv in result.split()[1:])}
    rows[(kind, who)].append({
        "rps": f["requests"] / (f["duration_us"] / 1e6),
        "cpu": int(ticks) * 1e4 / max(f["requests"], 1),
        "p50": f["p50_us"] / 1000, "p99": f["p99_us"] / 1000,
        "err": sum(f[k] for k in ("connect", "read", "write", "status", "timeout"))})
med = lambda rs, k: statistics.median(r[k] for r in rs)
print(f"\n{sys.argv[3]} leases, {sys.argv[2]} connections, server cores {sys.argv[4]}\n")
print("| case | server | req/s | CPU/req | p50 ms | p99 ms | errors | per-CPU ratio |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for kind in dict.fromkeys(k for k, _ in rows):
    ours, ref = rows.get((kind, "corvane"), []), rows.get((kind, "nginx"), [])
    for who, rs in (("corvane", ours), ("nginx", ref)):
        if not rs: continue
        ratio = ""
        if who == "corvane" and ref:
            ratio = f"{med(ref, 'cpu') / med(ours, 'cpu'):.2f}"
        print(f"| {kind} | {who} | {med(rs, 'rps'):,.0f} | {med(rs, 'cpu'):.2f} µs | "
              f"{med(rs, 'p50'):.2f} | {med(rs, 'p99'):.2f} | {sum(r['err'] for r in rs)} | {ratio} |")
    if ours:
        runs = ", ".join("%.2f" % r["cpu"] for r in ours)
        print(f"|  | corvane runs (CPU/req) | {runs} | | | | | |")
PY
