"""A disk that stops taking the journal's writes while clients take and renew
(a file-size limit put on the running server from outside), in both
persistence.onJournalFailure modes: serve answers 200 from memory, refuse
answers 503 and undoes the change; the health answer says the journal
fails; once the disk works the records are written without a change to
push them, and after a SIGKILL every change answered 200 is restored, and
nothing refused."""
import json
import resource
import signal
import time

import pytest

from server import Client, Server

ADMIN = "?apiKey=e2e-key"
REFUSED = {"code": "PERSISTENCE_UNAVAILABLE", "message": "Changes cannot be saved now!"}


def ignore_file_size_signal():
    # Past the limit a write then fails with EFBIG instead of ending the
    # process, as on a full disk.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def journal_ok(server):
    _, _, body = server.request("GET", "/api/server/health")
    return json.loads(body)["journalOk"]


def live_leases(server):
    status, _, body = server.request("GET", "/api/floating-licenses" + ADMIN)
    assert status == 200, body
    return {v["id"]: (v["updatedAt"], v["expiresAt"]) for v in json.loads(body)}


@pytest.mark.parametrize("mode", ["serve", "refuse"])
def test_a_failing_journal_loses_no_answered_change(corvane_bin, tmp_path, mode):
    server = Server(corvane_bin, str(tmp_path),
                    extra=f"persistence:\n  onJournalFailure: {mode}\n"
                          "usage:\n  enabled: false\n")
    answered = {}  # id: (updatedAt, expiresAt) of its last answer 200

    def change(conn, method, path, body):
        status, answer = conn.do(method, path, body)
        if status == 200:
            answered[answer["id"]] = (answer["updatedAt"], answer["expiresAt"])
        return status, answer

    try:
        server.start(preexec_fn=ignore_file_size_signal)
        conn = Client(server.port)
        ids = [change(conn, "POST", "/api/floating-licenses", {"hostname": f"h{i}"})[1]["id"]
               for i in range(4)]
        # Every write past the first byte of a file fails from here on.
        resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE,
                         (1, resource.RLIM_INFINITY))
        answers = []
        for i in range(6):
            answers.append(change(conn, "POST", "/api/floating-licenses",
                                  {"hostname": f"new{i}"}))
            answers.append(change(conn, "PUT", f"/api/floating-licenses/{ids[i % 4]}",
                                  {"metadata": [{"key": "n", "value": str(i)}]}))
        if mode == "refuse":
            assert answers == [(503, REFUSED)] * len(answers)
            assert live_leases(server) == answered  # each refused change undone
        else:
            assert [status for status, _ in answers] == [200] * len(answers)
        assert not journal_ok(server)

        resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        deadline = time.time() + 10
        while not journal_ok(server):
            assert time.time() < deadline, "the journal was not written again"
            time.sleep(0.1)
        status, _ = change(conn, "PUT", f"/api/floating-licenses/{ids[0]}", {})
        assert status == 200
        conn.close()
        server.stop(signal.SIGKILL)

        server.start()
        assert live_leases(server) == answered
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)
