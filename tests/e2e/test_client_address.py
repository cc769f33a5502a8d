"""The client address behind a trusted proxy, attacked from loopback: a
client that writes its own X-Forwarded-For entries in front of a proxy's
cannot take another client's lease or slip past the block list; and the
start-up warnings about block-list entries and trusted proxies that can
never match."""
import json
import signal

import pytest

from server import Server

PROXY = "proxy:\n  trustedProxies: ['127.0.0.1']\n"


@pytest.fixture
def behind_proxy(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path),
               extra=PROXY + "server.blockedIps: ['6.6.6.6', '2001:db8::6']\n")
    s.start()
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def take(s, forwarded, hostname):
    status, _, body = s.request("POST", "/api/floating-licenses",
                                {"hostname": hostname},
                                {"X-Forwarded-For": forwarded})
    assert status == 200, body
    return json.loads(body)["id"]


def lease_ips(s):
    status, _, body = s.request("GET", "/api/floating-licenses?apiKey=e2e-key")
    assert status == 200, body
    return {lease["id"]: lease["ip"] for lease in json.loads(body)}


def test_forwarded_entries_in_proxy_forms_do_not_reach_the_victims_lease(
        behind_proxy):
    s = behind_proxy
    victim = take(s, "10.1.1.1", "victim-pc")
    # The attacker writes the victim's address; the proxy appends the hop it
    # saw in one of the forms proxies use.
    hops = {
        "::ffff:10.7.7.7": "10.7.7.7",
        "10.7.7.7:4711": "10.7.7.7",
        "[2001:db8::1]:443": "2001:db8::1",
        "unknown": "127.0.0.1",
    }
    for hop, attributed in hops.items():
        got = take(s, "10.1.1.1, " + hop, "victim-pc")
        assert got != victim, hop
        assert lease_ips(s)[got] == attributed, hop
    # Not knowing the victim's id, the attacker cannot drop it.
    assert lease_ips(s)[victim] == "10.1.1.1"
    status, _, body = s.request("PUT", "/api/floating-licenses/" + victim, {},
                                {"X-Forwarded-For": "10.1.1.1"})
    assert status == 200, body


def test_the_block_list_holds_for_every_form_of_the_hop(behind_proxy):
    s = behind_proxy
    for forwarded in ["9.9.9.9, ::ffff:6.6.6.6", "9.9.9.9, ::ffff:606:606",
                      "9.9.9.9, 6.6.6.6:4711", "9.9.9.9, [::ffff:6.6.6.6]:443",
                      "6.6.6.6"]:
        status, _, body = s.request("GET", "/api/server/config", None,
                                    {"X-Forwarded-For": forwarded})
        assert status == 403, forwarded
        assert json.loads(body)["code"] == "IP_ADDRESS_NOT_ALLOWED"
    # A hop the rule cannot read gives the proxy's own address, never the
    # entry left of it.
    for forwarded in ["9.9.9.9", "6.6.6.6, unknown", "6.6.6.6, [6.6.6.6]"]:
        status, _, body = s.request("GET", "/api/server/config", None,
                                    {"X-Forwarded-For": forwarded})
        assert status == 200, forwarded


def test_an_ipv6_hop_in_any_spelling_is_one_address(behind_proxy):
    s = behind_proxy
    # Blocked however the proxy writes it.
    for forwarded in ["9.9.9.9, 2001:DB8::6", "9.9.9.9, [2001:0db8:0::0006]:443",
                      "2001:db8:0:0:0:0:0:6"]:
        status, _, body = s.request("GET", "/api/server/config", None,
                                    {"X-Forwarded-For": forwarded})
        assert status == 403, forwarded
        assert json.loads(body)["code"] == "IP_ADDRESS_NOT_ALLOWED"
    # Attributed in the text of a remote address, so each spelling refreshes
    # the same lease.
    first = take(s, "2001:DB8:0::7", "pc6")
    again = take(s, "9.9.9.9, [2001:db8:0:0:0:0:0:0007]:8443", "pc6")
    assert again == first
    assert lease_ips(s)[first] == "2001:db8::7"


def test_the_documented_example_still_holds(behind_proxy):
    s = behind_proxy
    through = take(s, "garbage, 172.16.0.9, 127.0.0.1", "pc")
    status, _, body = s.request("POST", "/api/floating-licenses",
                                {"hostname": "pc"})
    assert status == 200, body
    direct = json.loads(body)["id"]
    ips = lease_ips(s)
    assert (ips[through], ips[direct]) == ("172.16.0.9", "127.0.0.1")


def test_block_list_entries_that_never_match_are_warned_about(
        corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra=(
        "server.blockedIps: ['2001:DB8::1', '010.000.000.005', "
        "'0:0:0:0:0:ffff:606:606', 'pc-17', '10.0.0.5', '::1']\n"
        "proxy.trustedProxies: ['127.0.0.1', '::FFFF:127.0.0.2', 'FE80::1']\n"))
    s.start()
    try:
        status, _, body = s.request("GET", "/api/server/config")
        assert status == 200, body
    finally:
        assert s.stop() == 0
    no_match = ("' of 'server.blockedIps' does not match the client address "
                "'{}': entries are compared exactly as written.")
    proxy_no_match = ("' of 'proxy.trustedProxies' does not match the proxy "
                      "address '{}': entries are compared exactly as written.")
    # After the time stamp ("2024/05/01 14:03:07 ").
    warnings = [line.split(" ", 2)[2] for line in s.stderr().splitlines()
                if " WRN " in line]
    assert warnings == [
        "WRN Entry '2001:DB8::1" + no_match.format("2001:db8::1"),
        "WRN Entry '010.000.000.005" + no_match.format("10.0.0.5"),
        "WRN Entry '0:0:0:0:0:ffff:606:606" + no_match.format("6.6.6.6"),
        "WRN Entry 'pc-17' of 'server.blockedIps' is not an IP address and "
        "never matches.",
        "WRN Entry '::FFFF:127.0.0.2" + proxy_no_match.format("127.0.0.2"),
        "WRN Entry 'FE80::1" + proxy_no_match.format("fe80::1"),
    ]
