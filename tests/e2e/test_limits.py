"""Oversized lease requests against the server as a process: they are refused
or trimmed, the server's resident memory stays within a bound while they
arrive, and other clients are answered meanwhile."""
import http.client
import json
import os
import signal
import threading
import time

import pytest

import openapi_check

from server import Server, sanitized

MIB = 1024 * 1024
# Resident memory may grow by at most this much over the figure before the
# attack (a debug build starts near 20 MB). Without the bounds the same
# requests took it up by hundreds of megabytes. The server runs a thread per
# processor it may use, and each thread's allocator arena keeps some of the
# 4 MiB request buffers it freed: a few MiB more per thread beyond two.
GROWTH_BOUND_KB = (40 + 4 * max(0, len(os.sched_getaffinity(0)) - 2)) * 1024
# A metadata value of control characters: each byte goes out as six
# ("\u0001"), so a lease at its bounds answers about 1.5 MB.
CONTROL = "\u0001"


@pytest.fixture
def server(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path)).start()
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


class PeakRss:
    """Samples the process's resident memory every 10 ms while in use."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kb(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kb(self.pid))
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kb(self.pid))


def send(port, method, path, body, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=body if isinstance(body, str) else json.dumps(body))
    resp = c.getresponse()
    payload = resp.read()
    if conn is None:
        c.close()
    openapi_check.check(method, path, resp.status, resp.getheader("Content-Type"),
                        payload.decode("utf-8", "replace"))
    return resp.status, payload


def take(port, body, conn=None):
    return send(port, "POST", "/api/floating-licenses", body, conn)


def at_request_bounds(hostname):
    """A take with metadata at the request's bounds: 256 entries, 64 KiB."""
    return {"hostname": hostname,
            "metadata": [{"key": f"k{i:03d}", "value": CONTROL * 252}
                         for i in range(256)]}


def metadata_bytes(entries):
    return sum(len(e["key"].encode()) + len(e["value"].encode()) for e in entries)


def test_oversized_takes_are_refused_and_memory_stays_bounded(server):
    assert take(server.port, {"hostname": "warm-up"})[0] == 200
    pid = server.proc.pid
    before = rss_kb(pid)
    invalid = json.dumps({"code": "INVALID_FLOAT_CLIENT_REQUEST",
                          "message": "Invalid request!"})
    answers = {}

    def attack():
        huge_host = json.dumps({"hostname": "h" * (4 * MIB - 64)})
        empty_entries = '{"metadata":[{}' + ",{}" * ((4 * MIB - 32) // 3) + "]}"
        huge_metadata = json.dumps(
            {"hostname": "pc", "metadata": [{"key": "k", "value": "v" * (4 * MIB - 96)}]})
        started = time.time()
        answers["host"] = [take(server.port, huge_host) for _ in range(5)]
        answers["empty"] = [take(server.port, empty_entries) for _ in range(3)]
        answers["metadata"] = [take(server.port, huge_metadata) for _ in range(5)]
        answers["bounded"] = [take(server.port, at_request_bounds("pc")) for _ in range(30)]
        answers["seconds"] = time.time() - started

    with PeakRss(pid) as rss:
        attacker = threading.Thread(target=attack)
        attacker.start()
        others = 0
        while attacker.is_alive() and others < 3000:
            status, _ = take(server.port, {"hostname": f"other-{others % 5}"})
            assert status == 200
            others += 1
            time.sleep(0.01)
        attacker.join()
    assert others > 0

    for name in ("host", "empty", "metadata"):
        for status, body in answers[name]:
            assert (status, json.loads(body)) == (400, json.loads(invalid)), name
    ids = set()
    for status, body in answers["bounded"]:
        assert status == 200
        lease = json.loads(body)
        ids.add(lease["id"])
        assert len(lease["metadata"]) <= 1024
        assert metadata_bytes(lease["metadata"]) <= 256 * 1024
    assert len(ids) == 1
    # The newest entries are kept: the last take's 256, four takes' worth.
    assert [e["key"] for e in lease["metadata"]] == [f"k{i:03d}" for i in range(256)] * 4
    log = server.stdout()
    assert log.count("Floating license invalid request data from IP address: 127.0.0.1") == 13
    if not sanitized(pid):
        assert rss.peak - before < GROWTH_BOUND_KB, (before, rss.peak)
    print(f"\nVmRSS before {before} kB, peak during the attack {rss.peak} kB, "
          f"{others} small takes answered meanwhile; the attack took "
          f"{answers['seconds']:.1f} s")


def test_idle_connections_do_not_keep_their_large_answers(server):
    # A lease at its stored bounds (256 KiB of metadata) answers about 1.5 MB.
    for _ in range(4):
        status, body = take(server.port, at_request_bounds("pc"))
        assert status == 200
    lease_id = json.loads(body)["id"]
    renew = f"/api/floating-licenses/{lease_id}"
    status, body = send(server.port, "PUT", renew, "{}")
    assert status == 200 and len(body) > MIB
    pid = server.proc.pid
    before = rss_kb(pid)

    idle = []
    try:
        with PeakRss(pid) as rss:
            for _ in range(60):
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                status, body = send(server.port, "PUT", renew, "{}", conn)
                assert status == 200 and len(body) > MIB
                idle.append(conn)  # kept open, sending nothing more
            time.sleep(0.3)
        # Still open and served.
        assert send(server.port, "PUT", renew, "{}", idle[0])[0] == 200
    finally:
        for conn in idle:
            conn.close()
    # Keeping each answer would hold 60 x 1.5 MB.
    if not sanitized(pid):
        assert rss.peak - before < GROWTH_BOUND_KB, (before, rss.peak)
    print(f"\nVmRSS before {before} kB, with 60 idle connections {rss.peak} kB")
