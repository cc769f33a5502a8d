"""Files that carry lease ids (the saved list, the logs) are for the service
account, and links planted at their names are never written through."""
import contextlib
import json
import os
import signal
import stat


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def take_and_stop(s):
    with umask(0o022):
        s.start()
    status, _, body = s.request("POST", "/api/floating-licenses",
                                {"hostname": "pc1", "os": "Linux"})
    assert status == 200, body
    assert s.stop(signal.SIGTERM) == 0
    return json.loads(body)["id"]


def test_saved_list_and_logs_are_not_readable_by_everyone(server):
    take_and_stop(server)
    d = server.directory
    assert oct(mode(os.path.join(d, "floating_licenses.json"))) == oct(0o600)
    assert oct(mode(os.path.join(d, "logs"))) == oct(0o750)
    assert oct(mode(os.path.join(d, "logs", "float_server.log"))) == oct(0o640)


def test_links_planted_at_the_temp_and_log_names_are_not_followed(server):
    d = server.directory
    victims = {}
    for name in ("victim_list.txt", "victim_log.txt"):
        victims[name] = os.path.join(d, name)
        with open(victims[name], "w") as f:
            f.write("keep")
    os.mkdir(os.path.join(d, "logs"))
    os.symlink(victims["victim_list.txt"], os.path.join(d, "floating_licenses.json.tmp"))
    os.symlink(victims["victim_log.txt"], os.path.join(d, "logs", "float_server.log"))
    # A temp file a crash left under a unique name goes at the next save.
    leftover = os.path.join(d, "floating_licenses.json.tmp.0123456789abcdef")
    with open(leftover, "w") as f:
        f.write("[]")

    lease = take_and_stop(server)

    for path in victims.values():
        assert open(path).read() == "keep", path
    saved = os.path.join(d, "floating_licenses.json")
    assert stat.S_ISREG(os.lstat(saved).st_mode)
    assert [l["Id"] for l in json.load(open(saved))] == [lease]
    assert not os.path.exists(leftover)
    # The log could not be opened without following the link: said once on
    # stderr, and the console still gets every line.
    errors = [line for line in server.stderr().splitlines() if " ERR " in line]
    assert len(errors) == 1, errors
    assert " ERR Failed to open the log file! open " in errors[0]
    assert "float_server.log: " in errors[0]
    out = server.stdout()
    assert "INF Starting floating license server..." in out
    assert "INF Listening on port: " + str(server.port) in out
    assert "INF Floating license request from IP address: 127.0.0.1" in out
