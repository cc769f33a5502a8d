"""Shared fixtures: the built binary, helpers to run it, and a server (not
yet started) in a temporary directory."""
import os
import signal
import subprocess

import pytest

from server import Server


@pytest.fixture(scope="session")
def corvane_bin():
    path = os.environ.get("CORVANE_BIN")
    if not path or not os.path.exists(path):
        pytest.fail("CORVANE_BIN must name the built corvane executable")
    return path


@pytest.fixture
def run(corvane_bin):
    def _run(*args, cwd=None, timeout=30):
        return subprocess.run([corvane_bin, *args], cwd=cwd, capture_output=True,
                              text=True, timeout=timeout)
    return _run


@pytest.fixture
def server(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path))
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)
