"""Drives the client library's test program (clients/cpp/tests/client_probe.c)
and fakes a broken server on loopback for the fault tests."""
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time


def probe_binary():
    path = os.environ.get("CORVANE_CLIENT_PROBE")
    if not path or not os.path.exists(path):
        raise RuntimeError("CORVANE_CLIENT_PROBE must name the built client probe")
    return path


class Probe:
    """One process of the probe: commands in, one JSON line per result or
    lost-lease event out. Ends with quit, and must exit 0 (no crash)."""

    def __init__(self, *servers, ca=None, timeout_ms=2000, backoff_ms=100,
                 renew_ms=300, host="probe-1"):
        args = [probe_binary()]
        for s in servers:
            args += ["--server", s]
        if ca:
            args += ["--ca", str(ca)]
        args += ["--timeout-ms", str(timeout_ms), "--backoff-ms", str(backoff_ms),
                 "--renew-ms", str(renew_ms), "--host", host]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.results = queue.Queue()
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        created = self._result(10)
        assert created["status"] == "ok", created

    def _read(self):
        for line in self.proc.stdout:
            item = json.loads(line)
            (self.events if "event" in item or item.get("op") == "auto-retake"
             else self.results).put(item)

    def _result(self, timeout):
        try:
            return self.results.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the probe gave no answer: " + self.stderr_text())

    def do(self, command, timeout=20):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._result(timeout)

    def event(self, timeout=10):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no lost-lease event came")

    def no_event(self):
        assert self.events.empty(), self.events.get()

    def stderr_text(self):
        return "" if self.proc.poll() is None else self.proc.stderr.read()

    def quit(self):
        """Closes what the probe still holds; the exit status shows any crash
        (a sanitizer's report included)."""
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        rc = self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        assert rc == 0, f"probe exited with {rc}: {err}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if data.startswith(b"\x16"):  # a TLS handshake: answered in plain HTTP
            return "TLS", 
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return lines[0], body.decode("utf-8", "replace")


def _answer(status, body, reason="X"):
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


class FakeServer:
    """A loopback server that answers each connection as `mode` says at the
    moment it connects, and records each request (its line and body)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.mode = "lease"
        self.lease_seconds = 60
        self.requests = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn, self.mode),
                             daemon=True).start()

    def _handle(self, conn, mode):
        with conn:
            conn.settimeout(5)
            try:
                request = _read_request(conn)
                if request is None:
                    return
                self.requests.append(request)
                if request[0] == "TLS":
                    conn.sendall(_answer(400, "plain HTTP here"))
                else:
                    self._reply(conn, mode)
            except OSError:
                pass

    def _reply(self, conn, mode):
        now = int(time.time())
        lease = json.dumps({"id": "fake-lease", "fingerprint": "", "leaseDuration": 60,
                            "offline": False, "createdAt": now, "updatedAt": now,
                            "expiresAt": now + self.lease_seconds, "metadata": None})
        if mode == "lease":
            conn.sendall(_answer(200, lease, "OK"))
        elif mode == "404-once":
            self.mode = "lease"
            conn.sendall(_answer(404, '{"message":"Floating license does not exist!"}'))
        elif mode == "unavailable":
            conn.sendall(_answer(503, '{"status":"standby","version":"4.16.1"}'))
        elif mode == "reset":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif mode == "cut-body":
            conn.sendall(_answer(200, lease)[:-10])
        elif mode == "slow":
            time.sleep(1.5)
        elif mode == "bad-status":
            conn.sendall(b"HTTP/1.1 2OO OK\r\n\r\n")
        elif mode == "garbage":
            conn.sendall(bytes(range(256)) * 4)
        elif mode == "not-json":
            conn.sendall(_answer(200, "hello", "OK"))
        elif mode == "no-id":
            conn.sendall(_answer(200, '{"updatedAt":1,"expiresAt":2}', "OK"))
        elif mode == "huge":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n")
        elif mode == "teapot":
            conn.sendall(_answer(418, "<html>no</html>"))

    def close(self):
        self.sock.close()
