"""The bounds on the number of leases through the server as a process: one
client address (as the server attributes it, forwarded addresses of a
trusted proxy included) holds at most server.maxLeasesPerIp leases and the
server at most server.maxLeases; a take past either is refused 429 with one
log line per address a minute, while refreshes, renews and other addresses
go on, and a dropped lease gives its place back."""
import json
import re

from server import Server

REFUSED = ('{"code":"TOO_MANY_FLOATING_LICENSES",'
           '"message":"Too many floating licenses for this client!"}')
CAPS = "server:\n  maxLeasesPerIp: 3\n  maxLeases: 5\n"


def take(s, address, host):
    return s.request("POST", "/api/floating-licenses", {"hostname": host},
                     headers={"X-Forwarded-For": address})


def too_many_count(s):
    status, _, text = s.request("GET", "/metrics")
    assert status == 200
    match = re.search(r'^corvane_lease_requests_total\{op="take",result="too_many"\} (\S+)$',
                      text, re.M)
    return int(float(match.group(1)))


def test_takes_past_either_cap_are_refused_and_holders_go_on(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path),
               extra="proxy:\n  trustedProxies: [127.0.0.1]\n"
                     "monitoring:\n  metrics: true\n  metricsOpen: true\n")
    with open(s.config) as f:
        text = f.read()
    with open(s.config, "w") as f:
        f.write(text.replace("server:\n", CAPS, 1))
    s.start()
    try:
        ids = {}
        for host in ("a0", "a1", "a2"):
            status, _, body = take(s, "10.0.0.1", host)
            assert status == 200, body
            ids[host] = json.loads(body)["id"]
        for _ in range(2):
            status, headers, body = take(s, "10.0.0.1", "a3")
            assert (status, body) == (429, REFUSED)
            assert headers["Content-Type"].startswith("application/json")
        # At the cap, the address's refresh and renew are answered.
        status, _, body = take(s, "10.0.0.1", "a0")
        assert status == 200 and json.loads(body)["id"] == ids["a0"]
        status, _, _ = s.request("PUT", f"/api/floating-licenses/{ids['a1']}", {},
                                 headers={"X-Forwarded-For": "10.0.0.1"})
        assert status == 200
        # Other addresses count apart, up to the cap of all leases.
        assert take(s, "10.0.0.2", "b0")[0] == 200
        assert take(s, "10.0.0.2", "b1")[0] == 200
        assert take(s, "10.0.0.3", "c0")[:3:2] == (429, REFUSED)
        assert take(s, "10.0.0.2", "b0")[0] == 200  # a refresh at that cap too
        # A drop gives its place back.
        assert s.request("DELETE", f"/api/floating-licenses/{ids['a2']}")[0] == 204
        assert take(s, "10.0.0.1", "a3")[0] == 200
        assert take(s, "10.0.0.3", "c0")[0] == 429
        assert too_many_count(s) == 4
    finally:
        s.stop()
    out = s.stdout()  # written in full by the stop
    assert out.count("too many floating licenses (server.maxLeasesPerIp) "
                     "for IP address: 10.0.0.1\n") == 1, out
    assert out.count("too many floating licenses (server.maxLeases) "
                     "for IP address: 10.0.0.3\n") == 1, out
    assert out.count("TOO_MANY_FLOATING_LICENSES") == 4, out
