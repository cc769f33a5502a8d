"""The cipher suites the HTTPS server offers: with TLS 1.2 only forward-secret
AEAD suites (for RSA and ECDSA certificates), with TLS 1.3 the defaults."""
import signal
import subprocess

import pytest

from server import Server


def make_certificate(directory, key_kind):
    cert, key = directory / f"{key_kind}-cert.pem", directory / f"{key_kind}-key.pem"
    new_key = ["-newkey", "rsa:2048"] if key_kind == "rsa" else [
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", *new_key, "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture(params=["rsa", "ecdsa"])
def tls_server(request, corvane_bin, tmp_path):
    cert, key = make_certificate(tmp_path, request.param)
    s = Server(corvane_bin, str(tmp_path), tls=True, extra=(
        f"ssl:\n  enabled: true\n  certificateFilePath: {cert}\n"
        f"  certificateKeyFilePath: {key}\n")).start()
    s.key_kind = request.param
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def handshake(server, *options):
    """The (protocol, suite) the server agreed to, or None when it refused."""
    done = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-brief",
         *options], input=b"", capture_output=True, timeout=20)
    text = (done.stdout + done.stderr).decode(errors="replace")
    if done.returncode != 0 or "CONNECTION ESTABLISHED" not in text:
        return None
    fields = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)
    return fields.get("Protocol version"), fields.get("Ciphersuite")


def test_tls12_offers_only_forward_secret_aead_suites(tls_server):
    kind = "RSA" if tls_server.key_kind == "rsa" else "ECDSA"
    for refused in ["AES128-SHA", "AES128-GCM-SHA256", "AES256-SHA256",
                    f"ECDHE-{kind}-AES128-SHA", f"ECDHE-{kind}-AES256-SHA384"]:
        assert handshake(tls_server, "-tls1_2", "-cipher", refused) is None, refused
    for suite in [f"ECDHE-{kind}-AES128-GCM-SHA256", f"ECDHE-{kind}-AES256-GCM-SHA384",
                  f"ECDHE-{kind}-CHACHA20-POLY1305"]:
        assert handshake(tls_server, "-tls1_2", "-cipher", suite) == ("TLSv1.2", suite)
    # The server's order wins over the client's.
    preferred = handshake(tls_server, "-tls1_2", "-cipher",
                          f"ECDHE-{kind}-CHACHA20-POLY1305:ECDHE-{kind}-AES128-GCM-SHA256")
    assert preferred == ("TLSv1.2", f"ECDHE-{kind}-AES128-GCM-SHA256")


def test_tls13_connects_and_serves(tls_server):
    protocol, suite = handshake(tls_server, "-tls1_3")
    assert protocol == "TLSv1.3" and suite.startswith("TLS_"), suite
    assert tls_server.request("GET", "/api/server/config")[0] == 200
