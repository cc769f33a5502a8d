#!/usr/bin/env bash
# Runs Debian's testssl.sh against the HTTPS server: starts the built binary
# on a loopback port with a self-signed certificate made for the run, scans
# it, prints the summary and fails when a finding of MEDIUM or worse is about
# the server's TLS set-up (those about the throw-away certificate, such as
# its trust chain, and about HTTP headers are listed but do not fail it). Not part of every CI run: a scan
# takes a few minutes.
#   tests/tls/testssl.sh [path/to/corvane]     (default build/debug/bin/corvane)
#   TESTSSL_KEY=ec tests/tls/testssl.sh        an ECDSA certificate (default rsa)
# Needs: apt-get install testssl.sh openssl python3
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/debug/bin/corvane}"
[ -x "$bin" ] || { echo "no executable at $bin (build it first)" >&2; exit 2; }
command -v testssl >/dev/null || { echo "testssl not found: apt-get install testssl.sh" >&2; exit 2; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "${TESTSSL_KEY:-rsa}" = ec ]; then
  newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
else
  newkey=(-newkey rsa:2048)
fi
openssl req -x509 "${newkey[@]}" -nodes -days 365 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/config.yml" <<YAML
server:
  port: $port
logging:
  console:
    enabled: false
ssl:
  enabled: true
  certificateFilePath: $work/cert.pem
  certificateKeyFilePath: $work/key.pem
YAML
"$bin" --start -c "$work/config.yml" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.1
done

testssl --quiet --color 0 --warnings off --sneaky --ip 127.0.0.1 \
  --jsonfile "$work/scan.json" "https://localhost:$port/" | tee "$work/scan.txt" || true

python3 - "$work/scan.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
# Not about the TLS set-up: the throw-away certificate, and the HTTP headers
# of the answer to "/" (scanned along with TLS).
CERTIFICATE = ("cert", "intermediate", "OCSP", "DNS_CAA")
HTTP = ("HSTS", "HPKP", "security_headers", "banner", "cookie", "HTTP_")
def kind(f):
    if f["id"].startswith(CERTIFICATE): return "certificate"
    if f["id"].startswith(HTTP): return "http"
    return "tls"
serious = [f for f in findings if f.get("severity") in ("MEDIUM", "HIGH", "CRITICAL")]
tls = [f for f in serious if kind(f) == "tls"]
print("\n=== summary: %d findings; MEDIUM or worse: %d about TLS, %d about the "
      "certificate, %d about HTTP headers" % (len(findings), len(tls),
      sum(kind(f) == "certificate" for f in serious), sum(kind(f) == "http" for f in serious)))
for f in serious:
    print("  %-11s %-10s %-28s %s" % (kind(f), f["severity"], f["id"], f["finding"]))
sys.exit(1 if tls else 0)
PY
