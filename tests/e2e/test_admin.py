"""corvane-admin against the real server: every command, its three output
formats, and its failures (server down, no or wrong key, a refused
request, a blocked address, usage faults)."""
import csv
import http.client
import io
import json
import os
import re
import signal
import subprocess

import pytest

from server import Server, take

POOLS = "seats:\n  pools:\n    - name: cad-pro\n      seats: 1\n"


@pytest.fixture(scope="session")
def admin_bin(corvane_bin):
    # Built into the same directory as the server, as it is installed.
    path = os.path.join(os.path.dirname(corvane_bin), "corvane-admin")
    assert os.path.exists(path), path
    return path


@pytest.fixture
def served(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra=POOLS).start()
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def admin(admin_bin, *args, server=None, key="e2e-key", env=None):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("CORVANE_SERVER", "CORVANE_API_KEY")}
    if server is not None:
        environment["CORVANE_SERVER"] = f"http://127.0.0.1:{server.port}"
    if key is not None:
        environment["CORVANE_API_KEY"] = key
    environment.update(env or {})
    done = subprocess.run([admin_bin, *args], capture_output=True, text=True,
                          timeout=30, env=environment)
    return done.returncode, done.stdout, done.stderr


def direct(server, path):
    status, _, body = server.request("GET", path + ("&" if "?" in path else "?")
                                     + "apiKey=e2e-key")
    assert status == 200, body
    return json.loads(body)


def columns_aligned(text):
    """Each header's column starts at the same place in every line."""
    lines = text.splitlines()
    header = lines[0]
    starts = [i for i, c in enumerate(header) if c != " " and (i == 0 or header[i - 1] == " ")]
    for line in lines[1:]:
        for start in starts[1:]:
            assert line[start - 2:start] == "  " or line[start - 1] == " ", (line, start)
    return [h for h in header.split(" ") if h]


def test_each_command_against_the_server(admin_bin, served):
    first = take(served, "ws-0142")
    second = take(served, "build-07")
    rc, out, err = admin(admin_bin, "leases", server=served)
    assert rc == 0, err
    assert columns_aligned(out)[:4] == ["ID", "HOSTNAME", "IP", "POOL"]
    assert first in out and second in out and len(out.splitlines()) == 3

    rc, out, err = admin(admin_bin, "leases", "--search", "ws-01", server=served)
    assert rc == 0 and first in out and second not in out, (out, err)
    assert "1 of 1 matching leases" in err

    rc, out, _ = admin(admin_bin, "pools", server=served)
    assert rc == 0
    assert columns_aligned(out) == ["NAME", "SEATS", "IN_USE", "OFFLINE_IN_USE", "DENIED"]
    assert out.splitlines()[1].split() == ["cad-pro", "1", "0", "0", "0"]

    rc, out, _ = admin(admin_bin, "usage", "--step", "minute", server=served)
    assert rc == 0 and "default" in out.splitlines()[-1], out

    rc, out, _ = admin(admin_bin, "events", "--type=take", server=served)
    assert rc == 0 and first in out and second in out

    rc, out, _ = admin(admin_bin, "health", server=served, key=None)
    assert rc == 0 and out.splitlines()[1].split() == ["status", "ok"]

    rc, out, err = admin(admin_bin, "revoke", first, "no-such-id", server=served)
    assert rc == 1 and f"Revoked {first}" in out
    assert "Floating license does not exist!" in err and "no-such-id" in err
    rc, out, _ = admin(admin_bin, "events", "--type", "revoke", "--json", server=served)
    assert [e["id"] for e in json.loads(out)] == [first]
    # Without the key it would be a plain drop: refused before asking.
    rc, _, err = admin(admin_bin, "revoke", second, server=served, key=None)
    assert rc == 2 and "needs the API key" in err
    assert second in admin(admin_bin, "leases", server=served)[1]


def test_reload_says_what_the_server_answered(admin_bin, served):
    # Asked without the description check: a server built before the route
    # answers it as an unknown path.
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    conn.request("POST", "/api/server/reload?apiKey=e2e-key")
    status = conn.getresponse().status
    conn.close()
    rc, out, err = admin(admin_bin, "reload", server=served)
    if status == 200:
        assert rc == 0 and "reloaded" in out, (out, err)
    else:
        assert status == 301 and rc == 1 and "does not offer" in err


def test_json_and_csv_match_the_servers_answer(admin_bin, served):
    take(served, "ws-0142")
    take(served, '=cmd "7", x')
    for command, path in [("leases", "/api/floating-licenses"), ("pools", "/api/server/pools"),
                          ("events", "/api/events")]:
        rc, out, _ = admin(admin_bin, command, "--json", server=served)
        assert rc == 0 and json.loads(out) == direct(served, path), command
        rc, out, _ = admin(admin_bin, command, "--csv", server=served)
        rows = list(csv.reader(io.StringIO(out, newline="")))
        assert rc == 0 and len(rows) == len(direct(served, path)) + 1, command
    rows = list(csv.DictReader(io.StringIO(
        admin(admin_bin, "leases", "--csv", server=served)[1], newline="")))
    # Quoted where needed, and a formula kept from running.
    assert sorted(r["hostname"] for r in rows) == ["'=cmd \"7\", x", "ws-0142"]
    assert rows[0]["expiresAt"].endswith("Z")


@pytest.mark.parametrize("args,key,expect", [
    (["pools"], None, "HTTP 401 Invalid access token or API key!"),
    (["pools"], "wrong", "HTTP 401 Invalid access token or API key!"),
    (["usage", "--step", "week"], "e2e-key", "HTTP 400 INVALID_USAGE_REQUEST: Invalid usage request!"),
    (["leases", "--limit", "0"], "e2e-key", "HTTP 400 INVALID_LIST_REQUEST: Invalid list request!"),
])
def test_refusals_exit_non_zero_with_the_servers_message(admin_bin, served, args, key, expect):
    rc, out, err = admin(admin_bin, *args, server=served, key=key)
    assert (rc, out) == (1, "") and expect in err, err


def test_a_blocked_address_and_a_server_down(admin_bin, corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra="  blockedIps:\n    - 127.0.0.1\n")
    # blockedIps belongs to the server section written first.
    with open(s.config) as f:
        text = f.read().replace("  blockedIps:\n    - 127.0.0.1\n", "")
    with open(s.config, "w") as f:
        f.write(text.replace("server:\n", "server:\n  blockedIps:\n    - 127.0.0.1\n", 1))
    s.start()
    try:
        rc, _, err = admin(admin_bin, "health", server=s)
        assert rc == 1 and "HTTP 403 IP_ADDRESS_NOT_ALLOWED" in err, err
    finally:
        s.stop()
    rc, _, err = admin(admin_bin, "leases", server=s)
    assert rc == 1 and "cannot connect to 127.0.0.1" in err, err


def test_key_file_and_server_option(admin_bin, served, tmp_path):
    key_file = tmp_path / "key"
    key_file.write_text("e2e-key\n")
    rc, _, err = admin(admin_bin, "pools", "--server", f"http://127.0.0.1:{served.port}/",
                       "--api-key-file", str(key_file), key=None)
    assert rc == 0, err
    rc, _, err = admin(admin_bin, "pools", "--api-key-file", str(tmp_path / "none"), server=served)
    assert rc == 2 and "cannot read the key file" in err


@pytest.mark.parametrize("args,expect", [
    ([], "no command given"),
    (["lease"], "unknown command lease"),
    (["pools", "--search", "x"], "unknown option --search"),
    (["revoke"], "wrong arguments"),
    (["check-config"], "wrong arguments"),
    (["leases", "--server"], "--server needs a value"),
    (["leases", "--server", "ftp://x"], "must start with http:// or https://"),
])
def test_usage_faults(admin_bin, args, expect):
    rc, _, err = admin(admin_bin, *args)
    assert rc in (1, 2) and expect in err, err


def test_help_for_each_command(admin_bin):
    rc, out, _ = admin(admin_bin, "--help")
    commands = ["leases", "revoke", "pools", "usage", "events", "reload", "health",
                "check-config", "audit", "reports"]
    assert rc == 0 and all(f"  {c}" in out for c in commands)
    options = {"leases": ["--search", "--pool", "--limit"],
               "usage": ["--step", "--from", "--to", "--pool"],
               "events": ["--type", "--limit"]}
    for command in commands:
        rc, out, _ = admin(admin_bin, command, "--help")
        assert rc == 0 and out.startswith(f"Usage: corvane-admin {command}"), command
        assert all(o in out for o in options.get(command, [])), command
        assert "--server URL" in out and "--json" in out


def test_audit_and_reports_say_they_are_not_offered(admin_bin, served):
    for command in (["audit"], ["reports", "top"]):
        rc, _, err = admin(admin_bin, *command, server=served)
        assert rc == 1 and "does not offer" in err


def test_check_config_is_the_servers_own_check(admin_bin, run, tmp_path):
    good = tmp_path / "good.yml"
    good.write_text("server:\n  port: 8090\n")
    bad = tmp_path / "bad.yml"
    bad.write_text("server:\n  port: 99999\n")
    # The lines' times may fall in different seconds.
    def untimed(text):
        return re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", text, flags=re.M)

    for path in (good, bad, tmp_path / "missing.yml"):
        rc, out, err = admin(admin_bin, "check-config", str(path))
        expected = run("--check-config", "-c", str(path))
        assert (rc, untimed(out), untimed(err)) == (
            expected.returncode, untimed(expected.stdout), untimed(expected.stderr)), path


def test_https_with_verification(admin_bin, corvane_bin, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    s = Server(corvane_bin, str(tmp_path), tls=True, extra=(
        f"ssl:\n  enabled: true\n  certificateFilePath: {cert}\n"
        f"  certificateKeyFilePath: {key}\n")).start()
    try:
        url = f"https://127.0.0.1:{s.port}"
        rc, _, err = admin(admin_bin, "health", "--server", url)
        assert rc == 1 and "TLS handshake failed" in err, err
        rc, out, err = admin(admin_bin, "health", "--server", url, "--ca-file", str(cert))
        assert rc == 0 and "ok" in out, err
        rc, out, err = admin(admin_bin, "pools", "--server", url, "--insecure")
        assert rc == 0 and "default" in out, err
    finally:
        s.stop()
