"""Pool rules through the real server: each refusal's code, body and log
line, the pools answer's rule members, and a restart that keeps the rule
counts exact."""
import json
import signal
import time

from server import Server

POLICY = """monitoring: {metrics: true, metricsOpen: true}
policy:
  groups:
    - {name: contractors, hosts: ["*-ext"]}
    - {name: lab, hosts: ["lab-*"]}
    - {name: design, metadata: [{key: Department, value: design}]}
    - {name: nobody}
seats:
  pools:
    - name: cad-pro
      seats: 4
      exclude: [lab]
      reserve: [{group: design, seats: 2}]
      max: [{group: contractors, seats: 1}]
      maxPerUser: 1
      offline: {seats: 1, maxLeaseDuration: 100}
    - name: ended
      seats: 5
      validUntil: 2020-01-01
    - name: plain
      seats: 1
    - name: soon
      seats: 1
      validUntil: %s
    - name: later
      seats: 1
      validUntil: 2999-01-01
""" % time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 12 * 86400))
FULL = '{"code":"NO_FLOATING_LICENSE_AVAILABLE","message":"No floating license is available!"}'
NOT_ALLOWED = '{"code":"FLOATING_LICENSE_NOT_ALLOWED","message":"Floating license not allowed!"}'
NOT_VALID = ('{"code":"FLOATING_LICENSE_POOL_NOT_VALID",'
             '"message":"Floating license pool is not valid now!"}')


def take(s, host, product, user="", department=None, offline=False, duration=30):
    body = {"hostname": host, "userHash": user,
            "metadata": [{"key": "product", "value": product}]}
    if department:
        body["metadata"].append({"key": "department", "value": department})
    if offline:
        body.update(offline=True, fingerprint="fp-" + host, leaseDuration=duration)
    return s.request("POST", "/api/floating-licenses", body)


def pools(s):
    status, _, body = s.request("GET", "/api/server/pools?apiKey=e2e-key")
    assert status == 200, body
    return {p["name"]: p for p in json.loads(body)}


def test_refusals_answers_and_counts_across_a_restart(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path), extra=POLICY).start()
    try:
        assert take(s, "lab-1", "cad-pro")[::2] == (403, NOT_ALLOWED)
        assert take(s, "a", "ended")[::2] == (403, NOT_VALID)
        assert take(s, "c1-ext", "cad-pro", user="U1")[0] == 200
        assert take(s, "c2-ext", "cad-pro")[::2] == (409, FULL)
        assert take(s, "d1", "cad-pro", user="U1")[::2] == (409, FULL)
        assert take(s, "o1", "cad-pro", offline=True, duration=101)[0] == 400
        assert take(s, "o1", "cad-pro", offline=True, duration=100)[0] == 200
        assert take(s, "o2", "cad-pro", offline=True)[::2] == (409, FULL)
        # Two in use, two seats kept for design: others wait, design takes.
        assert take(s, "x", "cad-pro")[::2] == (409, FULL)
        assert take(s, "d2", "cad-pro", department="design")[0] == 200
        got = pools(s)
        assert got["cad-pro"] == {
            "name": "cad-pro", "seats": 4, "inUse": 3, "offlineInUse": 1, "denied": 5,
            "reserved": [{"group": "design", "seats": 2, "inUse": 1}],
            "max": [{"group": "contractors", "seats": 1, "inUse": 1}],
            "offlineSeats": 1, "validFrom": None, "validUntil": None,
            "deniedByReason": {"reserved": 1, "max": 1, "per_user": 1, "offline": 1,
                               "excluded": 1}}
        assert got["ended"]["validUntil"] == 1577836800
        status, _, text = s.request("GET", "/metrics")
        assert status == 200
        for reason, count in [("full", 0), ("max", 1), ("reserved", 1), ("not_valid", 1)]:
            assert ('corvane_lease_requests_total{op="take",result="denied",reason="%s"} %d'
                    % (reason, count)) in text.splitlines(), reason
        lines = text.splitlines()
        for sample in ['corvane_pool_reserved_seats{pool="cad-pro",group="design"} 2',
                       'corvane_pool_group_leases{pool="cad-pro",group="contractors"} 1',
                       'corvane_pool_valid_until_timestamp_seconds{pool="ended"} 1577836800']:
            assert sample in lines, sample
        status, _, body = s.request("GET", "/api/server/health")
        health = json.loads(body)
        assert (status, health["status"], health["poolsEndingSoon"]) == (200, "ok", ["soon"])
        # A pool without rules answers as without a policy.
        assert got["plain"] == {"name": "plain", "seats": 1, "inUse": 0,
                                "offlineInUse": 0, "denied": 0}
    finally:
        assert s.stop(signal.SIGTERM) == 0
    lines = [l.split("] ", 1)[1] for l in s.stdout().splitlines() if "] " in l]
    prefix = "INF Floating license request denied by "
    for line in [
            "the exclusion of group: lab in pool: cad-pro",
            "the validity dates of pool: ended",
            "the maximum of group: contractors in pool: cad-pro",
            "maxPerUser in pool: cad-pro",
            "offline.seats in pool: cad-pro",
            "the reservations in pool: cad-pro"]:
        assert prefix + line + " for IP address: 127.0.0.1" in lines, line
    assert "WRN Policy group has no entries and matches nobody: nobody" in lines

    s2 = Server(corvane_bin, str(tmp_path), port=s.port, extra=POLICY).start()
    try:
        got = pools(s2)["cad-pro"]
        assert got["reserved"][0]["inUse"] == 1 and got["max"][0]["inUse"] == 1
        status, _, body = s2.request("GET", "/api/events?type=deny&apiKey=e2e-key")
        assert status == 200, body
        denials = sorted((e["reason"], e.get("group"), e["userHash"])
                         for e in json.loads(body))
        assert denials == [("excluded", "lab", ""), ("max", "contractors", ""),
                           ("not_valid", None, ""), ("offline", None, ""),
                           ("per_user", None, "U1"), ("reserved", None, "")]
        assert take(s2, "c3-ext", "cad-pro")[::2] == (409, FULL)
        assert take(s2, "c1-ext", "cad-pro", user="U1")[0] == 200  # its refresh
    finally:
        assert s2.stop(signal.SIGTERM) == 0
