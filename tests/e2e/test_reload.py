"""Reloading the configuration of the running server: under load on kept-alive
HTTPS connections, a reload lowers seats, adds a pool, blocks an address,
changes the log level and rotates the certificate; a bad file changes
nothing; SIGHUP takes the same path; --check-config and its exit codes."""
import http.client
import json
import os
import signal
import ssl
import subprocess
import threading
import time

from server import Server


def make_certificate(directory, name):
    cert, key = directory / f"{name}-cert.pem", directory / f"{name}-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", f"/CN={name}"], check=True, capture_output=True)
    return cert, key


def write(path, port, cert=None, key=None, pools="", blocked="", level=1, proxies=""):
    text = (f"server:\n  port: {port}\n  blockedIps: [{blocked}]\n"
            f"logging:\n  logLevel: {level}\n  console:\n    enabled: true\n"
            "auth:\n  apiKey: e2e-key\n")
    if cert:
        text += (f"ssl:\n  enabled: true\n  certificateFilePath: {cert}\n"
                 f"  certificateKeyFilePath: {key}\n")
    if pools:
        text += "seats:\n  pools:\n" + pools
    if proxies:
        text += f"proxy:\n  trustedProxies: [{proxies}]\n"
    with open(path, "w") as f:
        f.write(text)


def connect(port, source="127.0.0.1"):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10,
                                       source_address=(source, 0))


def ask(conn, method, path, body=None):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    return resp.status, resp.read().decode()


def peer_subject(conn):
    der = conn.sock.getpeercert(binary_form=True)
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"],
                          input=der, capture_output=True, check=True).stdout.decode()
    return text.strip()


def load(port, stop, failures, counts, n):
    conn = connect(port)
    while not stop.is_set():
        try:
            status, body = ask(conn, "POST", "/api/floating-licenses", {"hostname": f"load{n}"})
            if status != 200:
                failures.append(("take", status, body))
                continue
            lease = json.loads(body)["id"]
            status, body = ask(conn, "PUT", f"/api/floating-licenses/{lease}", {})
            if status != 200:
                failures.append(("renew", status, body))
            status, body = ask(conn, "DELETE", f"/api/floating-licenses/{lease}")
            if status != 204:
                failures.append(("drop", status, body))
            counts[n] += 1
        except (OSError, http.client.HTTPException) as e:
            failures.append(("connection", repr(e)))
            conn.close()
            conn = connect(port)
    conn.close()


def logged(s, text, timeout=10):
    """Whether `text` reaches standard output in time (lines are written
    behind the requests)."""
    deadline = time.time() + timeout
    while text not in s.stdout():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def reload(port):
    conn = connect(port)
    status, body = ask(conn, "POST", "/api/server/reload?apiKey=e2e-key")
    conn.close()
    return status, json.loads(body)


def test_reload_under_load_applies_all_and_a_bad_file_nothing(corvane_bin, tmp_path):
    first, second = make_certificate(tmp_path, "first"), make_certificate(tmp_path, "second")
    s = Server(corvane_bin, str(tmp_path), tls=True)
    write(s.config, s.port, *first, pools="    - {name: a, seats: 3}\n")
    s.start()
    stop, failures, counts = threading.Event(), [], [0, 0, 0]
    loaders = [threading.Thread(target=load, args=(s.port, stop, failures, counts, n))
               for n in range(3)]
    try:
        for t in loaders:
            t.start()
        old = connect(s.port)
        assert ask(old, "GET", "/api/server/config")[0] == 200
        assert peer_subject(old).endswith("CN = first")
        outsider = connect(s.port, "127.0.0.2")
        assert ask(outsider, "GET", "/api/server/config")[0] == 200
        admin = connect(s.port)
        leases = []
        for host in ("a1", "a2", "a3"):
            status, body = ask(admin, "POST", "/api/floating-licenses",
                               {"hostname": host, "metadata": [{"key": "product", "value": "a"}]})
            assert status == 200, body
            leases.append(json.loads(body)["id"])
        write(s.config, s.port + 1, *second, level=2, blocked='"127.0.0.2"',
              pools="    - {name: a, seats: 1}\n    - {name: b, seats: 1}\n")
        status, answer = reload(s.port)
        assert status == 200, answer
        assert answer == {"reloaded": True, "restartNeeded": ["server.port"]}
        # The lowered pool keeps its three live leases and takes no more; the
        # new pool takes one.
        for lease in leases:
            assert ask(admin, "PUT", f"/api/floating-licenses/{lease}", {})[0] == 200
        more = {"hostname": "a4", "metadata": [{"key": "product", "value": "a"}]}
        assert ask(admin, "POST", "/api/floating-licenses", more)[0] == 409
        more = {"hostname": "b1", "metadata": [{"key": "product", "value": "b"}]}
        assert ask(admin, "POST", "/api/floating-licenses", more)[0] == 200
        assert ask(outsider, "GET", "/api/server/config")[0] == 403
        # The open connection keeps its certificate; a new one gets the new.
        assert ask(old, "GET", "/api/server/config")[0] == 200
        fresh = connect(s.port)
        assert ask(fresh, "GET", "/api/server/config")[0] == 200
        assert peer_subject(fresh).endswith("CN = second")
        status, body = ask(fresh, "GET", "/api/server/health")
        assert json.loads(body)["loadedAt"] > 0
        # A bad file: refused with the start's line, everything kept.
        with open(s.config, "w") as f:
            f.write("server:\n  port: [unclosed\n")
        status, answer = reload(s.port)
        assert status == 400
        assert answer["code"] == "INVALID_CONFIG"
        assert answer["message"] == "Invalid config file!"
        assert answer["detail"].startswith("ERR Unable to open config file!")
        assert ask(outsider, "GET", "/api/server/config")[0] == 403
        assert ask(fresh, "GET", "/api/server/config")[0] == 200
        assert logged(s, "ERR Reload refused: Unable to open config file!")
        assert logged(s, "WRN server.port changes at the next restart")
        # Warnings and errors only from the reload on (lines keep their order).
        after = s.stdout().split("WRN server.port changes at the next restart", 1)[1]
        assert " INF " not in after
        assert s.proc.poll() is None
    finally:
        stop.set()
        for t in loaders:
            t.join(timeout=20)
        code = s.stop()
    assert failures == []
    assert min(counts) > 0
    assert code == 0


def test_sighup_reloads_and_a_storm_is_coalesced(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path))
    write(s.config, s.port, blocked='"10.9.9.9"')
    s.start()
    # An open connection takes the new trusted proxies at its next request.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    forwarded = {"X-Forwarded-For": "10.9.9.9"}

    def config_status(headers):
        conn.request("GET", "/api/server/config", headers=headers)
        resp = conn.getresponse()
        resp.read()
        return resp.status

    try:
        assert config_status(forwarded) == 200
        write(s.config, s.port, blocked='"10.9.9.9"', proxies='"127.0.0.1"')
        for _ in range(200):
            s.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while time.time() < deadline and config_status(forwarded) != 403:
            time.sleep(0.05)
        assert config_status(forwarded) == 403
        assert config_status({}) == 200
        assert logged(s, "Configuration changed: proxy")
        time.sleep(0.5)
        assert 1 <= s.stdout().count("Configuration reloaded") < 20
        assert s.proc.poll() is None
    finally:
        conn.close()
        assert s.stop() == 0


def test_check_config_answers_as_a_start_would(run, tmp_path):
    good = tmp_path / "good.yml"
    good.write_text("server:\n  port: 8090\n")
    r = run("--check-config", "-c", str(good))
    assert (r.returncode, r.stdout) == (0, f"Configuration OK: {good}\n")
    assert not (tmp_path / "floating_licenses.json").exists()
    assert not (tmp_path / "logs").exists()
    cases = [("server: [x\n", 201), ("server:\n  port: 70000\n", 202),
             ("ssl:\n  enabled: true\n", 211),
             ("ssl:\n  enabled: true\n  certificateFilePath: c.pem\n", 212),
             ("proxy:\n  trustedProxies: [\"10.0.0.0/8\"]\n", 213)]
    for text, code in cases:
        bad = tmp_path / "bad.yml"
        bad.write_text(text)
        r = run("-t", "-c", str(bad))
        assert r.returncode == code, (text, r)
        assert "ERR " in r.stderr and r.stdout == ""
    r = run("-t", "-c", str(tmp_path / "missing.yml"))
    assert r.returncode == 201
