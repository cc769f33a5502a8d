"""Seat pools through the real server: refusals when a pool is full, the
pools answer, the pool in the admin view and the saved list, and a restart
with the pools listed otherwise."""
import json
import os
import signal

from server import Server

POOLS = """seats:
  pools:
    - name: cad-pro
      seats: 2
    - name: viewer
      seats: 1
"""
REFUSED = '{"code":"NO_FLOATING_LICENSE_AVAILABLE","message":"No floating license is available!"}'


def take(s, host, product=None, offline=False):
    body = {"hostname": host}
    if product is not None:
        body["metadata"] = [{"key": "Product", "value": product}]
    if offline:
        body.update(offline=True, fingerprint="fp-" + host, leaseDuration=30)
    return s.request("POST", "/api/floating-licenses", body)


def pools(s):
    status, _, body = s.request("GET", "/api/server/pools?apiKey=e2e-key")
    assert status == 200, body
    return json.loads(body)


def admin_list(s):
    status, _, body = s.request("GET", "/api/floating-licenses?apiKey=e2e-key")
    assert status == 200, body
    return json.loads(body)


def test_a_full_pool_refuses_with_409_and_says_why(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path), extra=POOLS).start()
    try:
        assert take(s, "a", "cad-pro")[0] == 200
        assert take(s, "b", "cad-pro", offline=True)[0] == 200
        status, headers, body = take(s, "c", "cad-pro")
        assert (status, body) == (409, REFUSED)
        assert headers["Content-Type"].startswith("application/json")
        # The holder's own refresh is never refused; other pools go on.
        assert take(s, "a", "cad-pro")[0] == 200
        assert take(s, "c", "viewer")[0] == 200
        assert take(s, "c")[0] == 200  # default: no limit
        assert pools(s) == [
            {"name": "cad-pro", "seats": 2, "inUse": 2, "offlineInUse": 1, "denied": 1},
            {"name": "viewer", "seats": 1, "inUse": 1, "offlineInUse": 0, "denied": 0},
            {"name": "default", "seats": None, "inUse": 1, "offlineInUse": 0, "denied": 0},
        ]
        assert s.request("GET", "/api/server/pools")[0] == 401
        listed = admin_list(s)
        assert all(list(l)[-2:] == ["metadata", "pool"] for l in listed)
        assert sorted(l["pool"] for l in listed) == ["cad-pro", "cad-pro", "default", "viewer"]
    finally:
        assert s.stop(signal.SIGTERM) == 0
    out = s.stdout()
    lines = [l.split("] ", 1)[1] for l in out.splitlines() if "] " in l]
    denied = lines.index("INF Floating license request denied, no free seat in pool: "
                         "cad-pro for IP address: 127.0.0.1")
    assert lines[denied - 1:denied + 3] == [
        "INF Floating license request from IP address: 127.0.0.1",
        lines[denied],
        "INF Request failed! HTTP status code: 409",
        "ERR NO_FLOATING_LICENSE_AVAILABLE No floating license is available!",
    ]
    assert "INF Server pools request from IP address: 127.0.0.1" in out

    saved = json.load(open(os.path.join(s.directory, "floating_licenses.json")))
    assert all(list(l)[-2:] == ["IsValid", "Pool"] for l in saved)

    # Restarted with cad-pro no longer listed and a default of one seat: its
    # leases come back in default, over the seats, and new takes there wait.
    s2 = Server(corvane_bin, str(tmp_path), port=s.port,
                extra="seats:\n  pools:\n    - name: viewer\n      seats: 1\n"
                      "    - name: default\n      seats: 1\n").start()
    try:
        assert [(p["name"], p["inUse"]) for p in pools(s2)] == [("viewer", 1), ("default", 3)]
        assert take(s2, "new")[0] == 409
        assert take(s2, "a", "cad-pro")[0] == 200  # a's lease, now in default
    finally:
        assert s2.stop(signal.SIGTERM) == 0


def test_without_pools_nothing_changes_but_the_new_route(server):
    server.start()
    assert take(server, "a", "cad-pro")[0] == 200
    assert pools(server) == [
        {"name": "default", "seats": None, "inUse": 1, "offlineInUse": 0, "denied": 0}]
    assert list(admin_list(server)[0])[-1] == "metadata"
    assert server.stop(signal.SIGTERM) == 0
    saved = json.load(open(os.path.join(server.directory, "floating_licenses.json")))
    assert list(saved[0])[-1] == "IsValid"
