"""Runs the built server as a process on a loopback port with a temporary
configuration, and talks to it over HTTP(S)."""
import http.client
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import time

import openapi_check


def _ephemeral_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    """A free port below the ephemeral range. A port the kernel hands out for
    a probe is free only until the next outgoing connection on the machine
    takes it as its local port (tests run side by side), so it is picked from
    ports that no outgoing connection is given."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        return _ephemeral_port()
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(min(20000, low - 1000), low)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    return _ephemeral_port()


def write_config(directory, port, extra=""):
    path = os.path.join(directory, "config.yml")
    with open(path, "w") as f:
        f.write(f"server:\n  port: {port}\n")
        f.write("logging:\n  console:\n    enabled: true\n")
        f.write("auth:\n  apiKey: e2e-key\n")
        f.write(extra)
    return path


class Server:
    def __init__(self, binary, directory, port=None, extra="", tls=False):
        self.binary = binary
        self.directory = directory
        self.port = port or free_port()
        self.tls = tls
        self.config = write_config(directory, self.port, extra)
        self.proc = None
        self.stdout_path = os.path.join(directory, "stdout.txt")
        self.stderr_path = os.path.join(directory, "stderr.txt")

    def start(self, wait=True, preexec_fn=None):
        self.out = open(self.stdout_path, "ab")
        self.err = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([self.binary, "--start", "-c", self.config],
                                     stdout=self.out, stderr=self.err,
                                     preexec_fn=preexec_fn)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: "
                                   + self.stdout() + self.stderr())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start listening")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=timeout)
        self.out.close()
        self.err.close()
        return self.proc.returncode

    def wait_exit(self, timeout=20):
        rc = self.proc.wait(timeout=timeout)
        self.out.close()
        self.err.close()
        return rc

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        conn.request(method, path, body=data, headers=headers or {})
        resp = conn.getresponse()
        payload = resp.read()
        conn.close()
        text = payload.decode("utf-8", "replace")
        openapi_check.check(method, path, resp.status, resp.getheader("Content-Type"), text)
        return resp.status, dict(resp.getheaders()), text


class Client:
    """One kept-alive connection; raises OSError or HTTPException once the
    server is gone."""

    def __init__(self, port, timeout=5):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def do(self, method, path, body=None):
        self.conn.request(method, path, body=None if body is None else json.dumps(body))
        resp = self.conn.getresponse()
        text = resp.read().decode()
        openapi_check.check(method, path, resp.status, resp.getheader("Content-Type"), text)
        return resp.status, (json.loads(text) if text.strip() else None)

    def close(self):
        self.conn.close()


def saves_begun(port):
    """Saves of the lease list begun since the server started, from its
    metrics (monitoring.metrics and metricsOpen on)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    resp = conn.getresponse()
    text = resp.read().decode()
    conn.close()
    openapi_check.check("GET", "/metrics", resp.status, resp.getheader("Content-Type"), text)
    return int(float(re.search(r"^corvane_save_duration_seconds_count (\S+)$", text,
                               re.M).group(1)))


def sanitized(pid):
    """Shadow memory and the freed-memory quarantine make resident memory
    meaningless under a sanitizer: bounds on it are then not asserted."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def take(server, host):
    """Takes a lease for `host` and answers its id."""
    status, _, body = server.request("POST", "/api/floating-licenses", {"hostname": host})
    assert status == 200, body
    return json.loads(body)["id"]


def listed_ids(server, admin="?apiKey=e2e-key"):
    """The ids of the server's live leases, through the admin list."""
    status, _, body = server.request("GET", "/api/floating-licenses" + admin)
    assert status == 200, body
    return {lease["id"] for lease in json.loads(body)}


# The lease journal's file: a header, then records of
# u32 length | u32 CRC-32C of the length bytes and the payload | payload.
JOURNAL_MAGIC = b"CVNJRN1\n"
_CRC32C = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ (0x82F63B78 if _c & 1 else 0)
    _CRC32C.append(_c)


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ _CRC32C[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def _whole_record_at(data, at):
    if len(data) - at < 8:
        return None
    n = int.from_bytes(data[at:at + 4], "little")
    if n == 0 or n > len(data) - at - 8:
        return None
    if crc32c(data[at:at + 4] + data[at + 8:at + 8 + n]) != int.from_bytes(data[at + 4:at + 8], "little"):
        return None
    return 8 + n


def read_journal(path):
    """(end, records) of a journal file: end is "clean" (whole records, then
    nothing or only the zeros the journal reserves ahead of its records),
    "torn" (a bad record with nothing whole after it) or "corrupt"; records
    are the (offset, length) of the whole records before the first bad one.
    Checks the framing and checksums only, not the payloads."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return "clean", []
    if not data.startswith(JOURNAL_MAGIC):
        return ("torn" if JOURNAL_MAGIC.startswith(data) else "corrupt"), []
    # A record's length is never 0: every record starts before this.
    last_nonzero = len(data.rstrip(b"\0"))
    records, at = [], len(JOURNAL_MAGIC)
    while at < last_nonzero:
        n = _whole_record_at(data, at)
        if n is None:
            later = any(_whole_record_at(data, i)
                        for i in range(at + 1, min(last_nonzero, len(data) - 8)))
            return ("corrupt" if later else "torn"), records
        records.append((at, n))
        at += n
    return "clean", records


def journal_end(records):
    """Where the next record goes: after the last whole one."""
    return records[-1][0] + records[-1][1] if records else len(JOURNAL_MAGIC)
