"""Shared fixtures: the built binary and helpers to run it."""
import os
import subprocess

import pytest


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
