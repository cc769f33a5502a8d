"""The server as a process: serving, stopping, restarting, failing to listen,
and what it leaves on disk."""
import json
import os
import signal
import socket
import subprocess

import pytest

from server import Server, free_port


def leases(s):
    status, _, body = s.request("GET", "/api/floating-licenses?apiKey=e2e-key")
    assert status == 200, body
    return json.loads(body)


def test_take_stop_restart_keeps_the_lease(server):
    server.start()
    status, _, body = server.request("POST", "/api/floating-licenses",
                                     {"hostname": "pc1", "os": "Linux"})
    assert status == 200, body
    lease = json.loads(body)
    assert server.stop(signal.SIGTERM) == 0
    saved = os.path.join(server.directory, "floating_licenses.json")
    assert [l["Id"] for l in json.load(open(saved))] == [lease["id"]]
    server.start()
    assert [l["id"] for l in leases(server)] == [lease["id"]]
    status, _, body = server.request("PUT", f"/api/floating-licenses/{lease['id']}", {})
    assert status == 200, body
    status, _, body = server.request("DELETE", f"/api/floating-licenses/{lease['id']}")
    assert (status, body) == (204, "")
    assert server.stop(signal.SIGINT) == 0
    server.start()
    assert leases(server) == []


def test_log_file_beside_the_configuration(server):
    server.start()
    server.stop()
    log = open(os.path.join(server.directory, "logs", "float_server.log")).read()
    assert "INF Starting floating license server..." in log
    assert f"INF Listening on port: {server.port}" in log


def test_port_in_use_exits_203_after_logging_the_port(server):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", server.port))
        taken.listen()
        server.start(wait=False)
        assert server.wait_exit() == 203
    out = server.stdout()
    assert f"Listening on port: {server.port}" in out
    assert "ERR The http port is already in use!" in out


def test_missing_certificate_exits_210(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra=(
        "ssl:\n  enabled: true\n  certificateFilePath: /nonexistent/cert.pem\n"
        "  certificateKeyFilePath: /nonexistent/key.pem\n"))
    s.start(wait=False)
    assert s.wait_exit() == 210
    assert "ERR SSL certificate error! Verify certificate and key paths." in s.stdout()


def test_https_serves_with_a_generated_certificate(corvane_bin, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1",
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    s = Server(corvane_bin, str(tmp_path), tls=True, extra=(
        f"ssl:\n  enabled: true\n  certificateFilePath: {cert}\n"
        f"  certificateKeyFilePath: {key}\n"))
    s.start()
    try:
        status, headers, body = s.request("GET", "/api/server/config")
        assert status == 200, body
        assert json.loads(body) == {"leaseDuration": 60, "maxOfflineLeaseDuration": 30}
    finally:
        assert s.stop() == 0


@pytest.mark.parametrize("config,code", [
    ("server:\n  port: [1\n", 201),
    ("server:\n  port: \"8090\n", 201),  # a quote left open to the end
    ("server:\n  port: word\n", 202),
    ("server:\n  port: 70000\n", 202),
    ("ssl:\n  enabled: true\n", 211),
    ("proxy:\n  trustedProxies: 10.0.0.0/8\n", 213),
])
def test_bad_configuration_exit_codes(corvane_bin, tmp_path, config, code):
    path = tmp_path / "config.yml"
    path.write_text(config)
    r = subprocess.run([corvane_bin, "--start", "-c", str(path)],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == code, r.stderr


def test_missing_configuration_exits_201(corvane_bin, tmp_path):
    r = subprocess.run([corvane_bin, "-c", str(tmp_path / "absent.yml")],
                       capture_output=True, text=True, timeout=20, cwd=tmp_path)
    assert r.returncode == 201
    assert "ERR Unable to open config file!" in r.stderr
