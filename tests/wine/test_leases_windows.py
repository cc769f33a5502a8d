"""corvane.exe serving leases under Wine: take a lease with curl, Ctrl+C with
the forced save, restart, and the lease is listed again; exit codes."""
import json
import signal
import subprocess

from conftest import WINE, wait_for_http, windows_path

API_KEY = "wine-test-key-0123456789"


def serve(exe, site):
    return subprocess.Popen([WINE, exe, "--start", "-c", windows_path(site.config)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8",
                            errors="replace")


def assert_serving(proc, site):
    """Waits for the server; on failure shows what the process wrote."""
    if wait_for_http(site.url + "/api/server/config", timeout=60) == 200:
        return
    proc.kill()
    out, err = proc.communicate(timeout=30)
    raise AssertionError(f"no answer on {site.url}; exit {proc.returncode}\n"
                         f"--- stdout\n{out}--- stderr\n{err}")


def interrupt(proc):
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out.replace("\r", ""), err.replace("\r", "")


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", *args],
                       capture_output=True, text=True, timeout=30)
    body, _, status = r.stdout.rpartition("\n")
    return int(status or 0), body


def test_take_interrupt_restart_list(exe, site):
    site.write_config(f"auth:\n  apiKey: {API_KEY}\n")
    saved = site.root / "floating_licenses.json"
    leases = f"{site.url}/api/floating-licenses"

    proc = serve(exe, site)
    try:
        assert_serving(proc, site)
        status, body = curl("-X", "POST", "-H", "Content-Type: application/json",
                            "--data", '{"hostname":"build-agent-7","os":"windows"}', leases)
        assert status == 200, body
        lease_id = json.loads(body)["id"]
        code, out, err = interrupt(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert code == 0, (out, err)
    # The forced save at the interrupt wrote the lease.
    assert lease_id in saved.read_text(encoding="utf-8")

    proc = serve(exe, site)
    try:
        assert_serving(proc, site)
        status, body = curl(f"{leases}?apiKey={API_KEY}")
        assert status == 200, body
        assert [lease["id"] for lease in json.loads(body)] == [lease_id]
        status, _ = curl(leases)  # without the key
        assert status == 401
        code, _, _ = interrupt(proc)
        assert code == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_exit_codes(corvane, site):
    assert corvane("-v").stdout == "Floating License Server v4.16.1\n"
    assert corvane("--foo").returncode == 1
    missing = site.root / "nowhere" / "config.yml"
    assert corvane("--start", "-c", windows_path(missing)).returncode == 201
    site.config.write_text("server:\n  port: many\n")
    assert corvane("--start", "-c", windows_path(site.config)).returncode == 202


def test_port_in_use_ends_with_203_and_directory_in_use_with_214(exe, site, corvane):
    proc = serve(exe, site)
    try:
        assert_serving(proc, site)
        # Another folder on the same port.
        other = site.root / "other"
        other.mkdir()
        (other / "config.yml").write_text(site.config.read_text(encoding="utf-8"),
                                          encoding="utf-8")
        second = corvane("--start", "-c", windows_path(other / "config.yml"))
        assert second.returncode == 203, second
        # The same state folder (the first one's) from another port.
        (other / "config.yml").write_text(
            f"server:\n  port: {site.port + 1}\npersistence:\n"
            f"  directory: {json.dumps(windows_path(site.root))}\n", encoding="utf-8")
        second = corvane("--start", "-c", windows_path(other / "config.yml"))
        assert second.returncode == 214, second
        assert "The state directory is in use!" in second.stdout + second.stderr
    finally:
        if proc.poll() is None:
            interrupt(proc)
