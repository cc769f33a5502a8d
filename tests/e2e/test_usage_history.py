"""Usage history through the real server: the usage and events answers as
JSON and as CSV (read back with the csv module), the refusals, the history
kept across a restart, and the routes gone with usage.enabled false."""
import csv
import io
import json
import os
import signal
import stat
import time

from server import Server

POOLS = """seats:
  pools:
    - name: cad
      seats: 1
"""
INVALID = '{"code":"INVALID_USAGE_REQUEST","message":"Invalid usage request!"}'
KEY = "apiKey=e2e-key"


def take(s, host, product=None):
    body = {"hostname": host}
    if product:
        body["metadata"] = [{"key": "product", "value": product}]
    status, _, text = s.request("POST", "/api/floating-licenses", body)
    return status, (json.loads(text)["id"] if status == 200 else None)


def get(s, path):
    status, headers, body = s.request("GET", path)
    assert status == 200, body
    return headers, body


def minutes(s):
    return json.loads(get(s, f"/api/usage?step=minute&{KEY}")[1])


def test_usage_and_events_read_back_as_csv(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path), extra=POOLS).start()
    try:
        _, a = take(s, "alpha", "cad")
        assert take(s, 'be,"ta"\nx', "cad")[0] == 409  # full
        _, b = take(s, "=cmd|calc", None)
        _, c = take(s, "gamma", None)
        assert s.request("DELETE", f"/api/floating-licenses/{b}")[0] == 204
        assert s.request("DELETE", f"/api/floating-licenses/{c}?{KEY}")[0] == 204

        rows = minutes(s)
        # A minute may end during the test: fold the minutes per pool.
        assert all(r["at"] % 60 == 0 for r in rows)
        assert rows == sorted(rows, key=lambda r: (r["at"], r["pool"] != "cad"))
        total = {}
        for r in rows:
            t = total.setdefault(r["pool"], dict.fromkeys(r, 0))
            for k in ("takes", "renews", "drops", "lapses", "denials"):
                t[k] += r[k]
            t["peak"] = max(t["peak"], r["peak"])
        assert [total["cad"][k] for k in ("peak", "takes", "renews", "drops", "lapses", "denials")] == [1, 1, 0, 0, 0, 1]
        assert [total["default"][k] for k in ("peak", "takes", "drops", "lapses", "denials")] == [2, 2, 2, 0, 0]

        headers, body = get(s, f"/api/usage?step=minute&format=csv&{KEY}")
        assert headers["Content-Type"] == "text/csv; charset=utf-8"
        assert headers["Content-Disposition"].startswith('attachment; filename="usage-minute-')
        read = list(csv.reader(io.StringIO(body, newline="")))
        assert read[0] == ["time", "pool", "peak", "takes", "renews", "drops", "lapses", "denials"]
        assert [r[1:] for r in read[1:]] == [
            [r["pool"]] + [str(r[k]) for k in ("peak", "takes", "renews", "drops", "lapses", "denials")]
            for r in rows]
        assert read[1][0].endswith(":00Z") and len(read[1][0]) == 20

        events = json.loads(get(s, f"/api/events?{KEY}")[1])
        assert [e["type"] for e in events] == ["revoke", "drop", "take", "take", "deny", "take"]
        assert events[0]["id"] == c and events[1]["id"] == b and events[4]["id"] == ""
        assert events[4]["hostname"] == 'be,"ta"\nx' and events[4]["pool"] == "cad"
        headers, body = get(s, f"/api/events?format=csv&type=deny&{KEY}")
        assert headers["Content-Disposition"].startswith('attachment; filename="events-')
        read = list(csv.reader(io.StringIO(body, newline="")))
        assert read[0] == ["time", "type", "id", "pool", "ip", "hostname", "offline",
                           "userHash", "seats", "heldSeconds"]
        assert read[1][1:7] == ["deny", "", "cad", "127.0.0.1", 'be,"ta"\nx', "false"]
        body = get(s, f"/api/events?format=csv&type=drop&{KEY}")[1]
        # A host name a spreadsheet would run as a formula is disarmed.
        assert list(csv.reader(io.StringIO(body, newline="")))[1][5] == "'=cmd|calc"

        for bad in ("step=week", "format=xml", "from=abc", "from=20&to=10",
                    "step=minute&from=0&to=6000000", "limit=0"):
            route = "events" if bad.startswith("limit") else "usage"
            status, _, body = s.request("GET", f"/api/{route}?{bad}&{KEY}")
            assert (status, body) == (400, INVALID), bad
        assert s.request("GET", "/api/usage")[0] == 401
        assert s.request("GET", "/api/events")[0] == 401
    finally:
        assert s.stop(signal.SIGTERM) == 0
    db = os.path.join(s.directory, "usage.db")
    assert stat.S_IMODE(os.stat(db).st_mode) == 0o600

    # The minutes written at the stop are there after a restart.
    s = Server(corvane_bin, str(tmp_path), port=s.port, extra=POOLS)
    s.start()
    try:
        again = minutes(s)
        for r in rows:
            assert any(x["at"] == r["at"] and x["pool"] == r["pool"] and x["takes"] == r["takes"]
                       for x in again), (r, again)
        assert len(json.loads(get(s, f"/api/events?{KEY}")[1])) == 6
    finally:
        assert s.stop(signal.SIGTERM) == 0


def test_usage_disabled_leaves_the_routes_unknown(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path), extra="usage:\n  enabled: false\n").start()
    try:
        assert take(s, "alpha")[0] == 200
        for route in ("usage", "events"):
            status, headers, _ = s.request("GET", f"/api/{route}?{KEY}")
            assert (status, headers.get("Location")) == (301, "/")
    finally:
        assert s.stop(signal.SIGTERM) == 0
    assert not os.path.exists(os.path.join(s.directory, "usage.db"))


def wait_for_line(s, text):
    # The logger writes its lines from its own thread: an answer can come
    # before the line it logged.
    deadline = time.time() + 10
    while text not in s.stdout():
        assert time.time() < deadline, f"no line {text!r}"
        time.sleep(0.05)


def test_a_database_that_cannot_be_opened_is_logged_once_and_nothing_is_lost(tmp_path, corvane_bin):
    db = tmp_path / "usage.db"
    db.mkdir()  # a directory where the file should be
    s = Server(corvane_bin, str(tmp_path)).start()
    try:
        status, lease = take(s, "alpha")
        assert status == 200
        for _ in range(3):
            status, _, body = s.request("GET", f"/api/usage?{KEY}")
            assert (status, json.loads(body)["code"]) == (503, "USAGE_HISTORY_UNAVAILABLE")
        wait_for_line(s, "ERR Failed to open the usage database!")
        assert s.stdout().count("ERR Failed to open the usage database!") == 1
        assert s.request("PUT", f"/api/floating-licenses/{lease}", {})[0] == 200
        db.rmdir()
        events = json.loads(get(s, f"/api/events?{KEY}")[1])
        assert [(e["type"], e["id"]) for e in events] == [("take", lease)]
        assert sum(r["renews"] for r in minutes(s)) == 1
        wait_for_line(s, "INF Usage database written again:")
    finally:
        assert s.stop(signal.SIGTERM) == 0
