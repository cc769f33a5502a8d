"""corvane.exe as a service of Wine's service manager: install, start,
duplicate install, stop, uninstall, and the registered command line."""
import json
import os
import signal
import subprocess

import pytest

from conftest import WINE, http, wait_for_http, wait_until, windows_path


def install(corvane, config_arg, name, cwd=None):
    return corvane("--install", "-c", config_arg, "--service-name", name, cwd=cwd)


def uninstall(corvane, site, name):
    return corvane("--uninstall", "-c", windows_path(site.config),
                   "--service-name", name)


def test_lifecycle(corvane, exe, site, services):
    name = services.new_name()
    r = install(corvane, windows_path(site.config), name)
    assert r.returncode == 0, r
    assert "Floating license server has been successfully installed." in r.stdout
    assert "Floating license server has started successfully." in r.stdout
    assert services.query(name) == "RUNNING"
    assert services.image_path(name) == (
        f'"{windows_path(exe)}" -c {windows_path(site.config)} --run-as-service')
    # The running service serves on the configured port.
    assert wait_for_http(site.url + "/api/server/config", timeout=60) == 200
    status, body = http("POST", site.url + "/api/floating-licenses", '{"hostname":"pc-1"}')
    assert status == 200, body
    lease_id = json.loads(body)["id"]

    again = install(corvane, windows_path(site.config), name)
    assert again.returncode == 206, again
    assert "Unable to install the service! 206 - Unable to install service" in again.stdout
    assert services.query(name) == "RUNNING"

    r = uninstall(corvane, site, name)
    assert r.returncode == 0, r
    assert "Floating license server has been successfully uninstalled." in r.stdout
    assert services.query(name) is None
    assert http("GET", site.url + "/api/server/config")[0] is None
    # The stop went through the program's Stop: the forced save kept the lease.
    assert lease_id in (site.root / "floating_licenses.json").read_text(encoding="utf-8")

    r = uninstall(corvane, site, name)
    assert r.returncode == 207, r
    assert "Unable to uninstall the service! 207 - The service does not exist" in r.stdout


def test_uninstall_of_a_stopped_service(corvane, site, services):
    name = services.new_name()
    assert install(corvane, windows_path(site.config), name).returncode == 0
    subprocess.run([WINE, "sc", "stop", name], capture_output=True, timeout=30)
    assert wait_until(lambda: services.query(name) == "STOPPED", timeout=30)
    r = uninstall(corvane, site, name)
    assert r.returncode == 0, r
    assert services.query(name) is None


@pytest.mark.parametrize("folder,relative", [
    ("plain", True),                # -c config.yml from the config's folder
    ("Lizenz Server \u00e4\u00f6", False),  # blanks and non-ASCII letters
])
def test_registered_arguments_carry_the_absolute_path(corvane, exe, site, services,
                                                      folder, relative):
    root = site.root / folder
    root.mkdir()
    config = root / "config.yml"
    config.write_text(site.config.read_text())
    name = services.new_name()
    arg = "config.yml" if relative else windows_path(config)
    r = install(corvane, arg, name, cwd=root)
    assert r.returncode == 0, r
    quoted = windows_path(config)
    if " " in quoted:
        quoted = f'"{quoted}"'
    assert services.image_path(name) == (
        f'"{windows_path(exe)}" -c {quoted} --run-as-service')
    # The service itself found the configuration by that path.
    assert services.query(name) == "RUNNING"


def test_run_as_service_from_a_console_stops_on_interrupt(exe, site):
    proc = subprocess.Popen([WINE, exe, "--run-as-service", "-c", windows_path(site.config)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for_http(site.url + "/api/server/config", timeout=60) == 200
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_parameters_changed_control_reloads(corvane, exe, site, services):
    name = services.new_name()
    assert install(corvane, windows_path(site.config), name).returncode == 0
    try:
        assert wait_for_http(site.url + "/api/server/config", timeout=60) == 200
        stats = site.url + "/api/server/stats?apiKey=wine-reload"
        assert http("GET", stats)[0] == 401
        site.write_config("auth:\n  apiKey: wine-reload\n")
        # Wine's sc has no "control": a helper built beside the tests sends it.
        control = os.path.join(os.path.dirname(exe), "..", "tests", "corvane_service_control.exe")
        r = subprocess.run([WINE, control, name, "paramchange"],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r
        assert wait_until(lambda: http("GET", stats)[0] == 200, timeout=30)
        log = site.root / "logs" / "float_server.log"
        assert wait_until(lambda: "Configuration reloaded" in log.read_text(
            encoding="utf-8", errors="replace"), timeout=30)
    finally:
        assert uninstall(corvane, site, name).returncode == 0
