"""Fixtures for running the cross-built corvane.exe under Wine.

scripts/test-windows sets WINEPREFIX (a fresh prefix for the run), boots a
persistent Wine session and sets CORVANE_EXE. Each test gets a folder of its
own with a config.yml on a free loopback port, and service names that are
unique to the test; services a test installed are removed afterwards even
when it fails.
"""
import itertools
import os
import re
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

WINE = os.environ.get("WINE", "wine")
_names = itertools.count(1)


def windows_path(path):
    """The Windows form of a Linux path: Wine maps drive Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Completed:
    """A finished Wine run with CR stripped from its output."""

    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout.replace("\r", "")
        self.stderr = proc.stderr.replace("\r", "")

    def __repr__(self):
        return (f"exit {self.returncode}\n--- stdout\n{self.stdout}"
                f"--- stderr\n{self.stderr}")


@pytest.fixture(scope="session")
def exe():
    path = os.environ.get("CORVANE_EXE")
    if not path or not os.path.exists(path):
        pytest.fail("CORVANE_EXE must name the cross-built corvane.exe")
    if not os.environ.get("WINEPREFIX"):
        pytest.fail("WINEPREFIX must name the Wine prefix of this run")
    return os.path.abspath(path)


def run_wine(argv, cwd=None, timeout=60):
    proc = subprocess.run([WINE, *argv], cwd=cwd, capture_output=True,
                          text=True, encoding="utf-8", errors="replace",
                          stdin=subprocess.DEVNULL, timeout=timeout)
    return Completed(proc)


@pytest.fixture
def corvane(exe):
    """Runs corvane.exe with arguments and waits for it to end."""
    def _run(*args, cwd=None, timeout=60):
        return run_wine([exe, *args], cwd=cwd, timeout=timeout)
    return _run


@pytest.fixture
def site(tmp_path):
    """A folder with a config.yml serving on a free loopback port."""
    class Site:
        def __init__(self, root):
            self.root = root
            self.port = free_port()
            self.config = root / "config.yml"
            self.write_config()

        def write_config(self, extra=""):
            self.config.write_text(
                "server:\n"
                f"  port: {self.port}\n"
                "logging:\n"
                "  file:\n"
                "    enabled: true\n" + extra, encoding="utf-8")

        @property
        def url(self):
            return f"http://127.0.0.1:{self.port}"

    return Site(tmp_path)


def http(method, url, body=None, timeout=5):
    """One request; answers (status, body text), or (None, reason)."""
    data = None if body is None else body.encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return None, str(e)


def wait_for_http(url, timeout=30):
    """The status of GET `url` once the server answers, or None."""
    answer = wait_until(lambda: http("GET", url, timeout=2)[0], timeout=timeout)
    return answer or None


def wait_until(predicate, timeout=30, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Services:
    """Unique service names and their clean-up, through Wine's sc.exe."""

    def __init__(self):
        self.names = []

    def new_name(self):
        name = f"corvane-t{os.getpid()}-{next(_names)}"
        self.names.append(name)
        return name

    @staticmethod
    def query(name):
        """The state word of `sc query` (RUNNING, STOPPED...), or None."""
        r = run_wine(["sc", "query", name], timeout=30)
        for line in r.stdout.splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    @staticmethod
    def image_path(name):
        """The registered command line. Read from an exported registry file
        (UTF-16), since reg query prints in the console's code page."""
        key = f"HKLM\\System\\CurrentControlSet\\Services\\{name}"
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "key.reg")
            run_wine(["reg", "export", key, windows_path(out), "/y"], timeout=30)
            if not os.path.exists(out):
                return None
            with open(out, encoding="utf-16") as f:
                text = f.read()
        for line in text.splitlines():
            if line.startswith('"ImagePath"="'):
                value = line[len('"ImagePath"="'):-1]
                return re.sub(r'\\(.)', r'\1', value)
        return None

    def cleanup(self):
        for name in self.names:
            run_wine(["sc", "stop", name], timeout=30)
            run_wine(["sc", "delete", name], timeout=30)


@pytest.fixture
def services():
    s = Services()
    yield s
    s.cleanup()
