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


def pytest_terminal_summary(terminalreporter):
    """How much of the API description the answers of this run covered."""
    import openapi_check
    documented = openapi_check.documented()
    seen = openapi_check.exercised
    missing = sorted(documented - seen, key=lambda p: (p[1], p[0], p[2]))
    terminalreporter.write_sep("-", "API description coverage")
    routes = {(r, s) for _, r, s in documented}
    terminalreporter.write_line(
        f"{len({(r, s) for _, r, s in seen & documented})} of {len(routes)} documented "
        f"route x status pairs exercised ({len(seen & documented)} of {len(documented)} "
        f"method x route x status); not reached:")
    for method, route, status in missing:
        terminalreporter.write_line(f"  {method} {route} {status}")
