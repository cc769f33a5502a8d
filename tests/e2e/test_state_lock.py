"""One writer per state directory: two servers, each with a configuration of
its own and its own port, share one persistence.directory, as a standby
machine shares storage with the active one."""
import json
import os
import signal
import time

import pytest

import openapi_check
from server import Server, free_port, listed_ids, take

def pair(corvane_bin, tmp_path, standby):
    state = tmp_path / "state"
    servers = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        extra = f"persistence:\n  directory: {json.dumps(str(state))}\n"
        if standby:
            extra += "  standby: true\n"
        port = free_port()
        while servers and port == servers[0].port:
            port = free_port()
        servers.append(Server(corvane_bin, str(tmp_path / name), port=port, extra=extra))
    return state, servers


@pytest.fixture
def cleanup():
    started = []
    yield started
    for s in started:
        if s.proc and s.proc.poll() is None:
            s.stop(signal.SIGKILL)


def state_files(state):
    files = {}
    for name in os.listdir(state):
        try:
            files[name] = os.stat(state / name).st_mtime_ns
        except FileNotFoundError:  # the journal's older file, just dropped
            pass
    return files


def settled(state):
    """The files once the save that a first change sets off is done."""
    last = state_files(state)
    for _ in range(50):
        time.sleep(0.2)
        now = state_files(state)
        if now == last:
            return now
        last = now
    pytest.fail("the state directory kept changing")


def health(server):
    """The health answer's status; None while nothing listens (a standby
    that got the lock closes its port and opens it again to serve)."""
    try:
        return server.request("GET", "/api/server/health")[0]
    except OSError:
        return None


def wait_health(server, status):
    deadline = time.time() + 10
    while health(server) != status:
        if time.time() > deadline:
            pytest.fail(f"no {status} from the health route: " + server.stdout())
        time.sleep(0.05)


def wait_output(server, text):
    """Log lines reach standard output in batches, after what they tell of
    may already be seen: waits (at most 10 s) for `text`."""
    deadline = time.time() + 10
    while text not in server.stdout():
        if time.time() > deadline:
            pytest.fail(f"no {text!r} in the output: " + server.stdout())
        time.sleep(0.05)


def active_with_a_lease(corvane_bin, tmp_path, cleanup, standby):
    """The pair, the first serving with one lease, and the state files once
    the save that the first change sets off is done."""
    state, (a, b) = pair(corvane_bin, tmp_path, standby)
    cleanup += [a, b]
    a.start()
    take(a, "ws-1")
    return state, a, b, settled(state)


def delete_lock_file(state, before):
    """What an administrator must never do: the lock holds all the same."""
    os.remove(state / "corvane.lock")
    del before["corvane.lock"]


@pytest.mark.parametrize("deleted", [False, True], ids=["kept", "deleted-lock-file"])
def test_a_second_server_on_the_directory_ends_with_214_and_writes_nothing(
        corvane_bin, tmp_path, cleanup, deleted):
    state, a, b, before = active_with_a_lease(corvane_bin, tmp_path, cleanup, False)
    if deleted:
        delete_lock_file(state, before)
    b.start(wait=False)
    assert b.wait_exit() == 214
    out = b.stdout()
    if deleted:  # nothing names the holder any more
        assert f"The state directory is in use! {state} is held by another process" in out
    else:
        assert f"The state directory is in use! {state} is held by host " in out
        assert f", process {a.proc.pid}" in out
    assert "Listening on port" not in out
    assert state_files(state) == before
    assert a.proc.poll() is None
    assert health(a) == 200


def test_a_standby_answers_503_until_the_holder_dies_then_serves_its_leases(
        corvane_bin, tmp_path, cleanup):
    state, (a, b) = pair(corvane_bin, tmp_path, standby=True)
    cleanup += [a, b]
    a.start()
    ids = {take(a, f"ws-{i}") for i in range(5)}
    dropped = ids.pop()
    assert a.request("DELETE", f"/api/floating-licenses/{dropped}")[0] == 204
    b.start()  # listening, but standing by
    # Every route the description names answers so.
    for method, route in sorted({(m, r) for m, r, _ in openapi_check.documented()}):
        path = route.replace("{id}", dropped)
        status, _, body = b.request(method, path, "{}")
        assert status == 503, body
        assert json.loads(body)["status"] == "standby"
    wait_output(b, "Standing by: the state directory is in use")
    assert "Listening on port" not in b.stdout()

    a.stop(signal.SIGKILL)  # nothing saved at stop: the journal carries it
    wait_health(b, 200)
    assert listed_ids(b) == ids
    wait_output(b, "Took over the state directory")
    # And it is the holder now: the first server, back, must wait in turn.
    a.start()
    assert a.request("GET", "/api/server/health")[0] == 503
    assert b.stop() == 0
    wait_health(a, 200)
    assert listed_ids(a) == ids


def test_a_standby_asked_to_stop_while_waiting_ends_at_once(
        corvane_bin, tmp_path, cleanup):
    state, a, b, before = active_with_a_lease(corvane_bin, tmp_path, cleanup, True)
    b.start()
    assert b.stop(timeout=5) == 0
    assert state_files(state) == before
    assert health(a) == 200


def test_a_standby_does_not_take_over_when_the_lock_file_is_deleted(
        corvane_bin, tmp_path, cleanup):
    state, a, b, before = active_with_a_lease(corvane_bin, tmp_path, cleanup, True)
    delete_lock_file(state, before)
    b.start()
    time.sleep(1)  # a few of its tries
    status, _, body = b.request("POST", "/api/floating-licenses", {"hostname": "ws-b"})
    assert status == 503, body
    assert "Took over" not in b.stdout()
    ids = listed_ids(a)
    ids |= {take(a, f"ws-{i}") for i in range(2, 5)}  # still the one writer

    a.stop(signal.SIGKILL)
    wait_health(b, 200)
    assert listed_ids(b) == ids  # nothing acknowledged lost
