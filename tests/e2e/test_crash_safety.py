"""Crash safety of the saved lease list: clients take, renew and drop leases
over HTTP while the server is killed with SIGKILL at random moments, 50 times.

What a kill may cost, and how the test checks it. A change is written by the
first save the 60-second throttle lets through, or else by the one trailing
save when that minute ends. A new process has saved nothing yet, so its first
change is saved at once; every later change in this short test falls within
60 seconds of that save, so it waits for the trailing save at +61 s, which the
kill always comes before. The loss therefore has an exact bound here: after a
kill the file holds precisely the table as it was right after the run's first
change (or, when the kill came while that save was being written, the file of
the run before), and nothing written later. An older file means acknowledged
changes outside the trailing-save window were lost; a newer one means the
throttle saved more often than once a minute; anything that does not decode,
a partial record, or a lease restored that was not live is a fault. Kinds of
run, chosen at random:

- start-up: killed while starting and restoring; the file must not change;
- write: one change, killed 0 to 30 ms after its answer, often while its
  save is being written; the file is the old one or the new one, whole;
- load: one change, whose save is awaited, then three clients change leases
  until the kill; the file holds that first change and none of the others.

After every kill the file is decoded, the server is started on it, and the
listed leases must be exactly those of the file that are live, offline ones
first, each group in saved order. The last run ends with SIGTERM instead: its
forced save holds every acknowledged change.
"""
import http.client
import json
import os
import random
import signal
import socket
import threading
import time

from server import Server, free_port

GRACE = 15
KILLS = 50
ADMIN = "?apiKey=e2e-key"
MEMBERS = ["Id", "Ip", "Os", "OsVersion", "UserHash", "Hostname", "Fingerprint",
           "Offline", "ClientVersion", "CreatedAt", "UpdatedAt", "ExpiresAt",
           "Metadata", "IsValid"]


def restart_safe_port():
    """A free port below the ephemeral range. The server is started on one
    port fifty times; between two runs a port inside the range may be taken
    by any outgoing connection on the machine."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        return free_port()
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(min(20000, low - 1000), low)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    return free_port()


class Client:
    """One kept-alive connection; raises OSError or HTTPException once the
    server is gone."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def do(self, method, path, body=None):
        self.conn.request(method, path, body=None if body is None else json.dumps(body))
        resp = self.conn.getresponse()
        text = resp.read().decode()
        return resp.status, (json.loads(text) if text.strip() else None)

    def close(self):
        self.conn.close()


def record(lease, hostname=None):
    """The comparable part of a lease, from the saved file, the admin list or
    a take/renew answer (which carries no host name)."""
    if "Id" in lease:
        meta = [(m["Key"], m["Value"]) for m in lease["Metadata"] or []]
        return (lease["Id"], lease["Offline"], lease["Hostname"], lease["CreatedAt"],
                lease["UpdatedAt"], lease["ExpiresAt"], tuple(meta))
    meta = [(m["key"], m["value"]) for m in lease["metadata"] or []]
    return (lease["id"], lease["offline"], lease.get("hostname", hostname),
            lease["createdAt"], lease["updatedAt"], lease["expiresAt"], tuple(meta))


def mtime(path):
    try:
        return os.stat(path).st_mtime
    except FileNotFoundError:
        return 0


def live_at(rec, t):
    return rec[5] + GRACE >= int(t)


def read_saved(path):
    """The saved list, which must always decode into whole records."""
    with open(path) as f:
        leases = json.load(f)
    assert isinstance(leases, list)
    for lease in leases:
        assert list(lease) == MEMBERS, lease
        assert lease["IsValid"] is True, lease
    return [record(lease) for lease in leases]


def check_restored(server, saved, spawned_at, ready_at):
    """The listed leases are those of `saved` live at the restore, offline ones
    first, each group in saved order; leases lapsing during start-up may go
    either way."""
    client = Client(server.port)
    status, listed = client.do("GET", "/api/floating-licenses" + ADMIN)
    client.close()
    assert status == 200
    listed = [record(v) for v in listed]
    by_id = {r[0]: r for r in saved}
    for r in listed:
        assert by_id.get(r[0]) == r, f"restored lease not in the saved file: {r}"
        assert live_at(r, spawned_at), f"restored lease was not live: {r}"
    kept = {r[0] for r in listed}
    for r in saved:
        if live_at(r, ready_at + 1):
            assert r[0] in kept, f"live saved lease not restored: {r}"
    expected = [r for r in saved if r[1] and r[0] in kept] + \
               [r for r in saved if not r[1] and r[0] in kept]
    assert listed == expected
    return listed


def matches(saved, state, earliest, latest):
    """Whether `saved` is `state` (id -> record) as snapshotted at some time
    between `earliest` and `latest`: leases lapsing in between may be absent."""
    ids = {r[0] for r in saved}
    if any(state.get(r[0]) != r or not live_at(r, earliest) for r in saved):
        return False
    return all(r[0] in ids for r in state.values() if live_at(r, latest + 1))


def first_change(server, listed, rng, cycle):
    """Takes, renews or drops one lease; answers the table right after it."""
    state = {r[0]: r for r in listed}
    lasting = sorted(i for i, r in state.items() if live_at(r, time.time() + 3))
    client = Client(server.port)
    kind = rng.choice(["take", "take", "renew", "drop"]) if lasting else "take"
    if kind == "take":
        host = f"crash-{cycle}"
        offline = rng.random() < 0.5
        body = {"hostname": host, "offline": offline}
        if offline:
            body.update(fingerprint=host, leaseDuration=rng.randint(0, 30))
        status, answer = client.do("POST", "/api/floating-licenses", body)
        assert status == 200, answer
        state[answer["id"]] = record(answer, host)
    else:
        lease_id = rng.choice(lasting)
        if kind == "renew":
            status, answer = client.do("PUT", f"/api/floating-licenses/{lease_id}", {})
            assert status == 200, answer
            state[lease_id] = record(answer, state[lease_id][2])
        else:
            status, _ = client.do("DELETE", f"/api/floating-licenses/{lease_id}")
            assert status == 204
            del state[lease_id]
    client.close()
    return state


def change_leases(port, prefix, ids, rng, stop, faults):
    """One client changing leases until the server is killed. Answers that do
    arrive must be sound; a refused or broken connection ends the client."""
    client = Client(port)
    ids = list(ids)
    n = 0
    try:
        while not stop.is_set():
            n += 1
            op = rng.random()
            if op < 0.4 or not ids:
                offline = rng.random() < 0.5
                body = {"hostname": f"{prefix}-{n}", "offline": offline}
                if offline:
                    body.update(fingerprint=body["hostname"], leaseDuration=rng.randint(0, 30))
                status, answer = client.do("POST", "/api/floating-licenses", body)
                if status != 200:
                    faults.append(("take", status, answer))
                else:
                    ids.append(answer["id"])
            elif op < 0.7:
                status, _ = client.do("PUT", f"/api/floating-licenses/{rng.choice(ids)}", {})
                if status not in (200, 404):
                    faults.append(("renew", status))
            elif op < 0.9:
                status, _ = client.do("DELETE", f"/api/floating-licenses/{ids.pop(rng.randrange(len(ids)))}")
                if status not in (204, 404):
                    faults.append(("drop", status))
            else:
                status, _ = client.do("GET", "/api/floating-licenses" + ADMIN)
                if status != 200:
                    faults.append(("list", status))
    except (OSError, http.client.HTTPException):
        if not stop.is_set():
            faults.append(("connection lost before the kill",))
    finally:
        client.close()


def seed(server, rng):
    """Leases to start from: online ones outlast the test, offline ones lapse
    during it, so restores must drop them."""
    client = Client(server.port)
    for n in range(240):
        body = {"hostname": f"seed-{n}", "offline": n % 2 == 1,
                "metadata": [{"key": "n", "value": str(n)}]}
        if body["offline"]:
            body.update(fingerprint=f"seed-{n}", leaseDuration=rng.randint(0, 30))
        status, _ = client.do("POST", "/api/floating-licenses", body)
        assert status == 200
    client.close()


def run_start_up(server, rng, path):
    before = open(path, "rb").read()
    server.start(wait=False)
    time.sleep(rng.uniform(0, 0.06))
    server.stop(signal.SIGKILL)
    assert open(path, "rb").read() == before, "a start-up changed the saved file"
    return "start-up"


def run_write(server, rng, path, cycle, listed):
    previous = read_saved(path)
    sent = time.time()
    state = first_change(server, listed, rng, cycle)
    time.sleep(rng.uniform(0, 0.03))
    killed = time.time()
    server.stop(signal.SIGKILL)
    saved = read_saved(path)
    if saved == previous:
        return "write: old file"
    assert matches(saved, state, sent, killed), "the file is neither the old nor the new table"
    return "write: new file"


class Load:
    """Three clients changing leases at once until stopped or killed."""

    def __init__(self, port, prefix, ids, rng):
        self.stop, self.faults = threading.Event(), []
        self.clients = [threading.Thread(target=change_leases,
                                         args=(port, f"{prefix}-{n}", ids, random.Random(rng.random()),
                                               self.stop, self.faults))
                        for n in range(3)]
        for c in self.clients:
            c.start()

    def end(self, kill=None):
        self.stop.set()
        if kill:
            kill()
        for c in self.clients:
            c.join(10)
        assert not self.faults, self.faults


def run_load(server, rng, path, cycle, listed):
    sent = time.time()
    state = first_change(server, listed, rng, cycle)
    deadline = time.time() + 5
    while not matches(read_saved(path), state, sent, time.time()):
        assert time.time() < deadline, "the first change of a run was not saved at once"
        time.sleep(0.005)
    seen = time.time()
    load = Load(server.port, f"load-{cycle}", state, rng)
    time.sleep(rng.uniform(0.05, 0.4))
    load.end(kill=lambda: server.stop(signal.SIGKILL))
    assert matches(read_saved(path), state, sent, seen), \
        "the file is not the table right after the first change of the run"
    return "load"


def run_restarted(server, rng, path, cycle):
    spawned = time.time()
    server.start()
    started = time.time()
    listed = check_restored(server, read_saved(path), spawned, started)
    run = run_write if rng.random() < 0.4 else run_load
    kind = run(server, rng, path, cycle, listed)
    assert time.time() - started < 55, "run too long for the throttle reasoning"
    return kind


def run_clean_stop(server, rng, path):
    """Changes, then SIGTERM: the forced save holds every one of them."""
    spawned = time.time()
    server.start()
    check_restored(server, read_saved(path), spawned, time.time())
    load = Load(server.port, "last", [], rng)
    time.sleep(0.3)
    load.end()
    listed_at = time.time()
    status, listed = Client(server.port).do("GET", "/api/floating-licenses" + ADMIN)
    assert status == 200
    assert server.stop(signal.SIGTERM) == 0
    listed = [record(v) for v in listed]
    saved = read_saved(path)
    assert matches(saved, {r[0]: r for r in listed}, listed_at, time.time()), \
        "the forced save at a clean stop does not hold the table"
    assert saved == [r for r in listed if r in saved]


def test_sigkill_at_random_moments_never_loses_more_than_the_trailing_window(corvane_bin, tmp_path):
    seed_value = int(os.environ.get("CORVANE_CRASH_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed_value)
    print("seed", seed_value)  # CORVANE_CRASH_SEED replays a run
    server = Server(corvane_bin, str(tmp_path), port=restart_safe_port())
    path = os.path.join(str(tmp_path), "floating_licenses.json")
    try:
        server.start()
        seed(server, rng)
        assert server.stop(signal.SIGTERM) == 0
        outcomes = {}
        for cycle in range(KILLS):
            cycle_started = time.time()
            if rng.random() < 0.2:
                kind = run_start_up(server, rng, path)
            else:
                kind = run_restarted(server, rng, path, cycle)
            outcomes[kind] = outcomes.get(kind, 0) + 1
            if cycle_started < mtime(path + ".tmp"):
                outcomes["killed while writing"] = outcomes.get("killed while writing", 0) + 1
        print("outcomes", outcomes)
        assert [n for n in os.listdir(tmp_path) if n.startswith("floating_licenses.json.")
                and n != "floating_licenses.json.tmp"] == [], "a saved file was set aside"
        run_clean_stop(server, rng, path)
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)
