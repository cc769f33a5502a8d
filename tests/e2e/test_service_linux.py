"""The Linux service: the systemd unit that --install writes and the systemctl
calls of --install and --uninstall, against a stand-in systemctl placed first
on PATH and a unit folder of the test's own (CORVANE_SYSTEMD_UNIT_DIR); and
--run-as-service in the foreground. A last test uses the real systemd and is
skipped where systemd is not running as PID 1."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from server import free_port

STANDIN = """#!{python}
# Stand-in systemctl: records its arguments, answers the status set for the verb.
import json, os, sys
with open(os.environ["STANDIN_LOG"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
statuses = dict(item.split("=") for item in os.environ.get("STANDIN_STATUS", "").split(",") if item)
verb = sys.argv[1] if len(sys.argv) > 1 else ""
# "cat" of an unknown unit fails, as the real one does.
sys.exit(int(statuses.get(verb, "1" if verb == "cat" else "0")))
"""


class Host:
    """A unit folder, a stand-in systemctl and a configuration file."""

    def __init__(self, root, corvane_bin):
        self.root = root
        self.bin = os.path.abspath(corvane_bin)
        self.units = root / "units"
        self.units.mkdir()
        tools = root / "tools"
        tools.mkdir()
        standin = tools / "systemctl"
        standin.write_text(STANDIN.format(python=sys.executable))
        standin.chmod(0o755)
        self.log = root / "systemctl.log"
        self.config = root / "site" / "config.yml"
        self.config.parent.mkdir()
        self.config.write_text(f"server:\n  port: {free_port()}\n")
        self.env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}",
                        CORVANE_SYSTEMD_UNIT_DIR=str(self.units),
                        STANDIN_LOG=str(self.log))

    def run(self, *args, status="", cwd=None):
        env = dict(self.env, STANDIN_STATUS=status)
        return subprocess.run([self.bin, *args], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=30)

    def calls(self):
        if not self.log.exists():
            return []
        calls = [json.loads(line) for line in self.log.read_text().splitlines()]
        self.log.unlink()
        return calls

    def unit(self, name="corvane"):
        return self.units / f"{name}.service"


@pytest.fixture
def host(tmp_path, corvane_bin):
    return Host(tmp_path, corvane_bin)


def test_install_writes_the_unit_then_enables_and_starts_it(host):
    r = host.run("--install", "-c", "config.yml", cwd=host.config.parent)
    assert r.returncode == 0, r
    assert "Floating license server has been successfully installed." in r.stdout
    assert "Floating license server has started successfully." in r.stdout
    assert host.calls() == [["cat", "--", "corvane.service"], ["daemon-reload"],
                            ["enable", "--", "corvane.service"],
                            ["start", "--", "corvane.service"]]
    lines = host.unit().read_text().splitlines()
    exe = os.path.realpath(host.bin)
    # The relative -c path is registered in its absolute form.
    assert f'ExecStart="{exe}" "-c" "{host.config}" "--run-as-service"' in lines
    check = f'"{exe}" "-c" "{host.config}" "--check-config"'
    assert f"ExecStartPre={check}" in lines
    assert [line for line in lines if line.startswith("ExecReload=")] == [
        f"ExecReload={check}", "ExecReload=/bin/kill -HUP $MAINPID"]
    for line in ("Description=Floating License Server", "After=network-online.target",
                 "Restart=on-failure", "[Install]", "WantedBy=multi-user.target"):
        assert line in lines
    assert oct(host.unit().stat().st_mode & 0o777) == "0o644"


PACKAGE_UNIT = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "debian",
                            "corvane.service")
# Where the package's unit and the one --install writes differ by design: the
# package has its own account and fixed directories, --install the owner and
# the directories of the configuration it is given.
PER_INSTALL = ("Description", "Documentation", "ExecStart", "ExecStartPre", "ExecReload", "User",
               "Group", "StateDirectory",
               "StateDirectoryMode", "LogsDirectory", "LogsDirectoryMode", "ReadWritePaths")


def directives(text):
    found = set()
    for line in text.splitlines():
        if "=" in line and not line.startswith("#") and line.split("=")[0] not in PER_INSTALL:
            found.add(line)
    return found


def test_install_hardens_the_unit_as_the_package_does(host):
    r = host.run("--install", "-c", str(host.config))
    assert r.returncode == 0, r
    text = host.unit().read_text()
    with open(PACKAGE_UNIT) as f:
        # The test's site lies under /tmp, so the service keeps the system's.
        assert directives(text) | {"PrivateTmp=yes"} == directives(f.read())
    lines = text.splitlines()
    # Run as root, the test's directories are root's, so is the service.
    assert not any(line.startswith(("User=", "Group=")) for line in lines)
    site = host.config.parent
    assert f'ReadWritePaths="{site}" "{site}/logs"' in lines
    assert "PrivateTmp=yes" not in lines


@pytest.mark.skipif(os.geteuid() != 0, reason="hands a directory to another account: needs root")
def test_install_runs_as_the_owner_of_the_directories(host):
    import pwd
    nobody = pwd.getpwnam("nobody")
    site = host.config.parent
    os.chown(site, nobody.pw_uid, nobody.pw_gid)
    r = host.run("--install", "-c", str(host.config))
    assert r.returncode == 0, r
    lines = host.unit().read_text().splitlines()
    assert "User=nobody" in lines
    # The log directory and file that --install itself wrote, as root, are
    # handed to the account, so the service can append to them.
    logs = site / "logs"
    assert logs.stat().st_uid == nobody.pw_uid
    assert all(p.stat().st_uid == nobody.pw_uid for p in logs.iterdir())


@pytest.mark.skipif(os.geteuid() != 0, reason="makes directories of two accounts: needs root")
def test_install_refuses_directories_of_two_accounts(host, tmp_path):
    import pwd
    nobody = pwd.getpwnam("nobody")
    state = tmp_path / "state"
    state.mkdir()
    os.chown(state, nobody.pw_uid, nobody.pw_gid)
    host.config.write_text(host.config.read_text() + f"persistence:\n  directory: {state}\n"
                           "logging:\n  file:\n    enabled: false\n")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    host.config.write_text(host.config.read_text().replace(
        "enabled: false", f"enabled: true\n    directory: {outside}"))
    r = host.run("--install", "-c", str(host.config))
    assert r.returncode == 206, r
    assert "different accounts" in r.stdout + r.stderr
    assert not host.unit().exists()


def test_install_under_another_name_and_a_quoted_path(host, tmp_path):
    odd = tmp_path / "licence 100% $HOME"
    odd.mkdir()
    config = odd / "config.yml"
    config.write_text(host.config.read_text())
    r = host.run("--install", "-c", str(config), "--service-name", "lic-eu")
    assert r.returncode == 0, r
    text = host.unit("lic-eu").read_text()
    assert f'"-c" "{tmp_path}/licence 100%% $$HOME/config.yml"' in text
    assert host.calls()[-1] == ["start", "--", "lic-eu.service"]


@pytest.mark.parametrize("status,code,message,kept", [
    ("enable=1", 206, "206 - Unable to install service", False),
    ("daemon-reload=1", 206, "206 - Unable to install service", False),
    ("cat=0", 206, "206 - Unable to install service", False),  # a unit elsewhere
    ("start=1", 208, "208 - Unable to start service", True),
])
def test_install_failures(host, status, code, message, kept):
    r = host.run("--install", "-c", str(host.config), status=status)
    assert r.returncode == code, r
    assert "Unable to install the service! " + message in r.stdout
    assert host.unit().exists() == kept


def test_install_over_an_existing_unit_changes_nothing(host):
    host.unit().write_text("mine\n")
    r = host.run("--install", "-c", str(host.config))
    assert r.returncode == 206, r
    assert host.unit().read_text() == "mine\n"
    assert host.calls() == []


@pytest.mark.parametrize("name", ["../escape", "-now", "a b", "x/y"])
def test_names_that_are_no_unit_names_are_refused(host, name):
    r = host.run("--install", "-c", str(host.config), "--service-name", name)
    assert r.returncode == 206, r
    assert list(host.root.rglob("*.service")) == []
    assert host.calls() == []
    r = host.run("--uninstall", "-c", str(host.config), "--service-name", name)
    assert r.returncode == 207, r


def test_uninstall_stops_disables_and_removes(host):
    assert host.run("--install", "-c", str(host.config)).returncode == 0
    host.calls()
    r = host.run("--uninstall", "-c", str(host.config))
    assert r.returncode == 0, r
    assert "Floating license server has been successfully uninstalled." in r.stdout
    assert host.calls() == [["stop", "--", "corvane.service"],
                            ["disable", "--", "corvane.service"], ["daemon-reload"]]
    assert not host.unit().exists()

    again = host.run("--uninstall", "-c", str(host.config))
    assert again.returncode == 207, again
    assert "Unable to uninstall the service! 207 - The service does not exist" in again.stdout
    assert host.calls() == []


@pytest.mark.parametrize("status,code,message,kept", [
    ("stop=5", 207, "207 - The service does not exist", True),   # no such unit loaded
    ("stop=1", 209, "209 - Unable to stop service", True),
    ("disable=1", 207, "207 - Unable to uninstall service", True),
])
def test_uninstall_failures(host, status, code, message, kept):
    assert host.run("--install", "-c", str(host.config)).returncode == 0
    r = host.run("--uninstall", "-c", str(host.config), status=status)
    assert r.returncode == code, r
    assert "Unable to uninstall the service! " + message in r.stdout
    assert host.unit().exists() == kept


def test_run_as_service_stops_on_sigterm_without_console_output(host):
    proc = subprocess.Popen([host.bin, "--run-as-service", "-c", str(host.config)],
                            env=host.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        log = host.config.parent / "logs" / "float_server.log"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "Listening on port" not in (
                log.read_text() if log.exists() else ""):
            time.sleep(0.1)
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
        assert proc.returncode == 0
        assert out == ""  # a service logs to its file only
        assert "Listening on port" in log.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def systemd_is_running():
    try:
        with open("/proc/1/comm") as f:
            return f.read().strip() == "systemd"
    except OSError:
        return False


@pytest.mark.skipif(not systemd_is_running() or os.geteuid() != 0 or not shutil.which("systemctl"),
                    reason="needs systemd running as PID 1 and root: not the case here")
def test_real_systemd_install_and_uninstall(tmp_path, corvane_bin):
    name = f"corvane-test-{uuid.uuid4().hex[:8]}"
    config = tmp_path / "config.yml"
    config.write_text(f"server:\n  port: {free_port()}\n")
    tmp_path.chmod(0o755)
    run = lambda *a: subprocess.run([corvane_bin, *a, "-c", str(config), "--service-name", name],
                                    capture_output=True, text=True, timeout=60)
    try:
        r = run("--install")
        assert r.returncode == 0, r
        active = subprocess.run(["systemctl", "is-active", f"{name}.service"],
                                capture_output=True, text=True)
        assert active.stdout.strip() in ("active", "activating")
        r = run("--uninstall")
        assert r.returncode == 0, r
        assert not os.path.exists(f"/etc/systemd/system/{name}.service")
    finally:
        if os.path.exists(f"/etc/systemd/system/{name}.service"):
            subprocess.run(["systemctl", "disable", "--now", f"{name}.service"])
            os.unlink(f"/etc/systemd/system/{name}.service")
            subprocess.run(["systemctl", "daemon-reload"])
