"""Reports through the real server: takes, drops, revokes and refusals of
several users, each report checked against the ledger of what the clients
did (JSON, and CSV read back with the csv module), the roll-up written at
stop read back after a restart, bad parameters and the admin filter."""
import csv
import io
import json
import signal
import time

from server import Server

CONFIG = """seats:
  pools:
    - name: cad
      seats: 2
usage:
  timeZone: Europe/Berlin
"""
KEY = "apiKey=e2e-key"
INVALID = '{"code":"INVALID_REPORT_REQUEST","message":"Invalid report request!"}'


def take(s, user, host):
    body = {"hostname": host, "userHash": user,
            "metadata": [{"key": "product", "value": "cad"}]}
    status, _, text = s.request("POST", "/api/floating-licenses", body)
    return status, (json.loads(text)["id"] if status == 200 else None)


def get(s, path):
    status, headers, body = s.request("GET", path)
    assert status == 200, body
    return headers, body


def report(s, path):
    return json.loads(get(s, f"{path}{'&' if '?' in path else '?'}{KEY}")[1])


def check_top(s, ledger):
    top = report(s, "/api/reports/top?pool=cad")
    assert {r["key"]: (r["takes"], r["denials"], r["peakSeats"]) for r in top} == ledger
    assert all(r["seatHours"] >= 0 for r in top)
    assert [r["seatHours"] for r in top] == sorted((r["seatHours"] for r in top), reverse=True)
    return top


def test_reports_answer_what_the_clients_did(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path), extra=CONFIG).start()
    try:
        assert report(s, "/api/reports/top") == []  # no history yet
        assert report(s, "/api/reports/denials") == []
        _, a1 = take(s, "ann", "pc-a")
        _, a2 = take(s, "ann", "pc-b")              # ann holds two at once
        assert take(s, "bob", "pc-c")[0] == 409     # full: a refusal of bob
        assert s.request("DELETE", f"/api/floating-licenses/{a1}")[0] == 204
        _, b1 = take(s, "bob", "pc-c")
        assert take(s, "=cid", "pc-d")[0] == 409
        assert take(s, "=cid", "pc-d")[0] == 409
        time.sleep(1.1)
        assert s.request("DELETE", f"/api/floating-licenses/{a2}")[0] == 204
        assert s.request("DELETE", f"/api/floating-licenses/{b1}?{KEY}")[0] == 204  # revoke

        # user: (takes, denials, most seats at once)
        ledger = {"ann": (2, 0, 2), "bob": (1, 1, 1), "=cid": (0, 2, 0)}
        top = check_top(s, ledger)
        assert top[0]["key"] in ("ann", "bob") and top[-1]["key"] == "=cid"
        assert abs(top[-1]["lastSeen"] - time.time()) < 60
        hosts = report(s, "/api/reports/top?by=host&limit=2")
        assert len(hosts) == 2 and {h["key"] for h in hosts} <= {"pc-a", "pc-b", "pc-c", "pc-d"}
        assert report(s, "/api/reports/top?by=group") == []

        assert report(s, "/api/reports/denials") == [
            {"key": "=cid", "denials": 2}, {"key": "bob", "denials": 1}]
        assert report(s, "/api/reports/denials?by=reason") == [{"key": "full", "denials": 3}]
        assert report(s, "/api/reports/denials?pool=default") == []

        headers, body = get(s, f"/api/reports/top?format=csv&{KEY}")
        assert headers["Content-Type"] == "text/csv; charset=utf-8"
        assert headers["Content-Disposition"].startswith('attachment; filename="report-top-')
        read = list(csv.reader(io.StringIO(body, newline="")))
        assert read[0] == ["key", "seatHours", "takes", "denials", "peakSeats", "lastSeen"]
        assert {r[0]: (int(r[2]), int(r[3]), int(r[4])) for r in read[1:]} == {
            "ann": (2, 0, 2), "bob": (1, 1, 1), "'=cid": (0, 2, 0)}  # formula disarmed
        assert all(r[5].endswith("Z") and len(r[5]) == 20 for r in read[1:])
        read = list(csv.reader(io.StringIO(
            get(s, f"/api/reports/denials?format=csv&by=host&{KEY}")[1], newline="")))
        assert read == [["key", "denials"], ["pc-d", "2"], ["pc-c", "1"]]

        since = int(time.time()) - 600
        pools = report(s, f"/api/reports/utilisation?hours=0-24&days=mon-sun&from={since}")
        assert [p["pool"] for p in pools] == ["cad", "default"]
        cad = pools[0]
        assert cad["seats"] == 2 and cad["peak"] == 2 and cad["denials"] == 3
        assert 0 < cad["shareAtFull"] <= 1 and len(cad["matrix"]) == 7
        assert all(len(row) == 24 for row in cad["matrix"])
        assert max(max(row) for row in cad["matrix"]) > 0
        assert pools[1]["seats"] is None and pools[1]["shareAtFull"] is None
        body = get(s, f"/api/reports/utilisation?pool=cad&format=csv&{KEY}")[1]
        read = list(csv.reader(io.StringIO(body, newline="")))
        assert read[0][:7] == ["pool", "seats", "average", "peak", "p95", "shareAtFull", "denials"]
        assert len(read[0]) == 7 + 168 and read[0][7] == "mon00" and read[0][-1] == "sun23"
        assert read[1][:2] == ["cad", "2"] and len(read[1]) == 175

        for bad in ("top?by=reason", "top?limit=0", "top?limit=10001", "top?format=xml",
                    "denials?by=pool", "top?from=20&to=10", "utilisation?hours=18-8",
                    "utilisation?hours=8-25", "utilisation?days=fri-mon",
                    "utilisation?days=mon,", "utilisation?from=0&to=40000000"):
            path = f"/api/reports/{bad}&{KEY}"
            status, _, body = s.request("GET", path)
            assert (status, body) == (400, INVALID), bad
        for route in ("top", "denials", "utilisation"):
            assert s.request("GET", f"/api/reports/{route}")[0] == 401
    finally:
        assert s.stop(signal.SIGTERM) == 0

    # The open day's roll-up was written at the stop.
    s = Server(corvane_bin, str(tmp_path), port=s.port, extra=CONFIG).start()
    try:
        check_top(s, ledger)
    finally:
        assert s.stop(signal.SIGTERM) == 0
