"""The client library (clients/cpp) against the real server and against a
fake one: take, renew on its own thread, drop; a full pool; a restart and a
standby's take-over during a lease; certificates; and a table of broken
servers, where the library must answer its error and never crash (the suite
also runs under AddressSanitizer)."""
import json
import signal
import subprocess
import time

import pytest

from client_probe import FakeServer, Probe
from server import Server, free_port

ADMIN = "?apiKey=e2e-key"


@pytest.fixture
def cleanup():
    things = []
    yield things
    for t in things:
        if isinstance(t, Probe):
            t.kill()
        elif isinstance(t, FakeServer):
            t.close()
        elif t.proc and t.proc.poll() is None:
            t.stop(signal.SIGKILL)


def url(server):
    return f"http://127.0.0.1:{server.port}"


def lease_view(server, lease_id):
    status, _, body = server.request("GET", f"/api/floating-licenses/{lease_id}{ADMIN}")
    return json.loads(body) if status == 200 else None


def wait_for(check, what, timeout=10):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.05)


def renewed_after(server, lease_id, instant):
    view = lease_view(server, lease_id)
    return view is not None and view["updatedAt"] > instant


def test_take_renews_on_its_own_and_drops_on_close(server, cleanup):
    server.start()
    probe = Probe(url(server))
    cleanup.append(probe)
    taken = probe.do("take 0 pool=cad")
    assert taken["status"] == "ok" and taken["http"] == 200, taken
    lease_id = taken["id"]
    view = lease_view(server, lease_id)
    assert view["hostname"] == "probe-1"
    assert {"key": "product", "value": "cad"} in view["metadata"]
    # No call from the application: the lease's thread renews it.
    wait_for(lambda: renewed_after(server, lease_id, view["updatedAt"]), "a renew")
    closed = probe.do("close 0")
    assert closed["status"] == "ok" and closed["http"] == 204, closed
    assert lease_view(server, lease_id) is None

    # An offline lease lasts what it asked for, is not renewed, and stays
    # on the server when the application abandons its handle.
    offline = probe.do("take 1 offline=f3a9-2c51:30")
    assert offline["status"] == "ok", offline
    view = lease_view(server, offline["id"])
    assert view["offline"] is True and view["expiresAt"] - view["createdAt"] == 30
    assert probe.do("abandon 1")["status"] == "ok"
    assert lease_view(server, offline["id"]) is not None

    # Revoked by an administrator: the next renew answers 404, the lease is
    # lost, and asking again gives a new one.
    taken = probe.do("take 2")
    assert server.request("DELETE", f"/api/floating-licenses/{taken['id']}{ADMIN}")[0] == 204
    assert probe.event() == {"event": "lost", "slot": 2, "reason": "not_found"}
    assert probe.do("state 2")["status"] == "lease lost"
    assert probe.do("renew 2")["status"] == "lease lost"
    again = probe.do("retake 2")
    assert again["status"] == "ok" and again["id"] != taken["id"], again
    assert lease_view(server, again["id"]) is not None
    probe.quit()


def test_a_full_pool_refuses_then_a_freed_seat_is_taken(corvane_bin, tmp_path, cleanup):
    server = Server(corvane_bin, str(tmp_path), extra=(
        "seats:\n  pools:\n    - name: cad\n      seats: 1\n"))
    cleanup.append(server.start())
    holder = Probe(url(server), host="ws-a")
    waiter = Probe(url(server), host="ws-b", backoff_ms=100)
    cleanup += [holder, waiter]
    assert holder.do("take 0 pool=cad")["status"] == "ok"
    refused = waiter.do("take 0 pool=cad")
    assert (refused["status"], refused["http"], refused["code"]) == (
        "no free seat", 409, "NO_FLOATING_LICENSE_AVAILABLE"), refused
    # `wait` goes to the server as it is: this one holds no take, so the
    # answer is the same 409 at once.
    assert waiter.do("take 0 pool=cad wait=1")["http"] == 409
    # Retrying with back-off: the seat the holder drops is taken.
    waiter.proc.stdin.write("take 0 pool=cad retry=8000\n")
    waiter.proc.stdin.flush()
    time.sleep(0.5)
    assert holder.do("close 0")["status"] == "ok"
    taken = waiter._result(15)
    assert taken["op"] == "take" and taken["status"] == "ok", taken
    holder.quit()
    waiter.quit()


def test_a_lease_outlives_a_killed_and_restarted_server(server, cleanup):
    server.start()
    probe = Probe(url(server), backoff_ms=100)
    cleanup.append(probe)
    taken = probe.do("take 0")
    assert taken["status"] == "ok"
    server.stop(signal.SIGKILL)
    time.sleep(0.6)  # renews fail meanwhile and back off
    restarted = int(time.time())
    server.start()
    # The journal restored the lease; the thread renews it again.
    wait_for(lambda: renewed_after(server, taken["id"], restarted), "a renew after the restart")
    renewed = probe.do("renew 0")
    assert renewed["status"] == "ok" and renewed["id"] == taken["id"], renewed
    probe.no_event()
    probe.quit()


def test_the_client_follows_a_standby_that_takes_over(corvane_bin, tmp_path, cleanup):
    state = tmp_path / "state"
    pair = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        port = free_port()
        while pair and port == pair[0].port:
            port = free_port()
        pair.append(Server(corvane_bin, str(tmp_path / name), port=port, extra=(
            f"persistence:\n  directory: {json.dumps(str(state))}\n  standby: true\n")))
    a, b = pair
    cleanup += [a, b]
    a.start()
    b.start()
    wait_for(lambda: b.request("GET", "/api/server/health")[0] == 503, "the standby")
    # The standby is listed first: its 503 is skipped for the active one.
    probe = Probe(url(b), url(a), backoff_ms=100)
    cleanup.append(probe)
    taken = probe.do("take 0")
    assert taken["status"] == "ok" and taken["server"] == url(a), taken
    a.stop(signal.SIGKILL)
    took_over = int(time.time())

    def serving():
        try:
            return b.request("GET", "/api/server/health")[0] == 200
        except OSError:
            return False
    wait_for(serving, "the take-over")
    wait_for(lambda: renewed_after(b, taken["id"], took_over), "a renew at the standby")
    renewed = probe.do("renew 0")
    assert renewed["status"] == "ok" and renewed["server"] == url(b), renewed
    probe.no_event()
    assert probe.do("close 0")["http"] == 204
    probe.quit()


def make_ca(directory, name):
    key, cert = directory / f"{name}-key.pem", directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", f"/CN={name}"],
                   check=True, capture_output=True)
    return cert, key


def make_server_certificate(directory, ca, ca_key):
    key, csr, cert = (directory / n for n in ("srv-key.pem", "srv.csr", "srv.pem"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                    str(csr), "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    ext = directory / "san.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey",
                    str(ca_key), "-CAcreateserial", "-days", "1", "-out", str(cert),
                    "-extfile", str(ext)], check=True, capture_output=True)
    return cert, key


def test_https_checks_the_certificate(corvane_bin, tmp_path, cleanup):
    ca, ca_key = make_ca(tmp_path, "test-ca")
    other_ca, _ = make_ca(tmp_path, "other-ca")
    cert, key = make_server_certificate(tmp_path, ca, ca_key)
    server = Server(corvane_bin, str(tmp_path), tls=True, extra=(
        f"ssl:\n  enabled: true\n  certificateFilePath: {cert}\n"
        f"  certificateKeyFilePath: {key}\n"))
    cleanup.append(server.start())
    by_ip = f"https://127.0.0.1:{server.port}"
    trusted = Probe(by_ip, ca=ca)
    cleanup.append(trusted)
    assert trusted.do("take 0")["status"] == "ok"
    assert trusted.do("close 0")["status"] == "ok"
    trusted.quit()
    cases = [
        (by_ip, None, "unable to get local issuer certificate"),  # system store
        (by_ip, other_ca, "unable to get local issuer certificate"),
        (f"https://localhost:{server.port}", ca, "hostname mismatch"),
    ]
    for address, authority, reason in cases:
        probe = Probe(address, ca=authority)
        cleanup.append(probe)
        refused = probe.do("take 0")
        assert refused["status"] == "TLS error", (address, refused)
        assert reason in refused["message"], refused
        probe.quit()


# A broken server, and what the library answers (a take, no retry).
FAULTS = [
    ("reset", "network error"),
    ("cut-body", "network error"),
    ("slow", "timed out"),
    ("bad-status", "malformed answer"),
    ("garbage", "malformed answer"),
    ("not-json", "malformed answer"),
    ("no-id", "malformed answer"),
    ("huge", "malformed answer"),
    ("unavailable", "server unavailable"),
    ("teapot", "server error"),
]


def test_a_broken_server_gets_an_error_never_a_crash(cleanup):
    fake = FakeServer()
    cleanup.append(fake)
    probe = Probe(fake.url, timeout_ms=400)
    cleanup.append(probe)
    for mode, status in FAULTS:
        fake.mode = mode
        answer = probe.do("take 0")
        assert answer["status"] == status, (mode, answer)
        assert answer["server"] == fake.url, (mode, answer)
    # A close while a renew hangs cuts the renew short; the drop then meets
    # the same hanging server and times out.
    fake.mode = "lease"
    assert probe.do("take 0")["status"] == "ok"
    fake.mode = "slow"
    time.sleep(0.5)
    started = time.time()
    assert probe.do("close 0")["status"] == "timed out"
    assert time.time() - started < 1.2
    probe.quit()
    # Nothing listens: refused. TLS to a plain server: a failed handshake.
    closed = free_port()
    for address, status in [(f"http://127.0.0.1:{closed}", "network error"),
                            (f"https://127.0.0.1:{fake.port}", "TLS error")]:
        fake.mode = "lease"
        probe = Probe(address, timeout_ms=400)
        cleanup.append(probe)
        assert probe.do("take 0")["status"] == status, address
        probe.quit()


def test_what_is_sent_and_when_a_lease_is_lost(cleanup):
    fake = FakeServer()
    cleanup.append(fake)
    probe = Probe(fake.url, timeout_ms=400, backoff_ms=100)
    cleanup.append(probe)
    # seats and wait are sent only when set.
    assert probe.do("take 0 pool=cad")["status"] == "ok"
    assert probe.do("close 0")["status"] == "ok"
    line, body = fake.requests[0]
    assert line == "POST /api/floating-licenses HTTP/1.1"
    assert "seats" not in json.loads(body)
    assert fake.requests[-1][0] == "DELETE /api/floating-licenses/fake-lease HTTP/1.1"
    fake.requests.clear()
    assert probe.do("take 0 seats=2 wait=3")["status"] == "ok"
    line, body = fake.requests[0]
    assert line == "POST /api/floating-licenses?wait=3 HTTP/1.1"
    assert json.loads(body)["seats"] == 2

    # A 2-second lease: renewed while the server answers, lost once it runs
    # out while every renew fails.
    fake.lease_seconds = 2
    assert probe.do("retake 0")["status"] == "ok"
    wait_for(lambda: any(r[0].startswith("PUT /api/floating-licenses/fake-lease")
                         for r in fake.requests), "a renew")
    fake.mode = "unavailable"
    started = time.time()
    assert probe.event(timeout=5) == {"event": "lost", "slot": 0, "reason": "expired"}
    assert time.time() - started < 3
    fake.mode = "lease"
    assert probe.do("retake 0")["status"] == "ok"
    assert probe.do("state 0")["status"] == "ok"
    assert probe.do("close 0")["status"] == "ok"

    # Lost to a 404, and the callback asks for a new lease itself.
    fake.lease_seconds = 60
    assert probe.do("take 1 auto=1")["status"] == "ok"
    fake.mode = "404-once"
    assert probe.event() == {"event": "lost", "slot": 1, "reason": "not_found"}
    retaken = probe.event()
    assert retaken["op"] == "auto-retake" and retaken["status"] == "ok", retaken
    assert probe.do("state 1")["status"] == "ok"
    probe.quit()
