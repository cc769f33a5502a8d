"""Command line of the built binary: help, version, usage errors."""
import os


def test_version_line(run):
    r = run("-v")
    assert r.returncode == 0
    assert r.stdout == "Floating License Server v4.16.1\n"


def test_help_wins_and_splits_streams(run, corvane_bin):
    r = run("-v", "-h")
    name = os.path.basename(corvane_bin)
    assert r.returncode == 0
    assert r.stdout == f"Usage: {name} [options...]\n"
    lines = r.stderr.splitlines()
    assert len(lines) == 8
    assert "run-as-service" not in r.stderr
    assert all(line[37] == " " and line[38] != " " for line in lines)


def test_unknown_option_is_a_usage_error(run, corvane_bin):
    r = run("--foo", "-v")
    name = os.path.basename(corvane_bin)
    assert r.returncode == 1
    assert r.stderr.strip() == "unknown flag: --foo"
    assert r.stdout == f"Try '{name} --help' for usage information\n"
