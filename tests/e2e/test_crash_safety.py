"""Crash safety of the leases: clients take, renew and drop leases over HTTP
while the server is killed with SIGKILL at random moments, 50 times.

With the journal on (the default), a take, renew or drop is answered only
once its record is on disk. So after every kill the restored leases are
exactly those whose last answered change left them live, with the times of
that change; a change sent but not answered when the kill came may be there
or not, and nothing else may be. The clients keep a ledger of every answered
change and each restart is checked against it. Kinds of run, chosen at
random:

- start-up: killed while starting and restoring;
- write: one change, killed 0 to 30 ms after its answer;
- load: three clients, each changing its own leases, until the kill.

The first change of each run also lets the once-a-minute save through, which
hands the journal over to a new file, so kills land around that hand-over
too. A second form of the test bounds the journal at 1 MiB and gives new
leases about 16 KB of metadata, so that a run of the load passes the bound
and sets off early saves (each a hand-over) a few times. After every kill the journal files hold whole records, at most with a
torn end; none is ever set aside. The last run ends with SIGTERM, after which
the ledger holds no open change and must match exactly.

With the journal off the saved list alone is written, at most once a minute:
the last test checks that a kill then loses what came after the minute's
first save, as it always did.
"""
import http.client
import json
import os
import random
import re
import signal
import socket
import threading
import time

import pytest

from server import Client, Server, free_port, read_journal, saves_begun

GRACE = 15
LEASE = 60
KILLS = 50
CLIENTS = 3
ADMIN = "?apiKey=e2e-key"
ASIDE = re.compile(r"^floating_licenses\..*\d\dZ(-\d+)?$")


def record(lease, hostname=None):
    """The comparable part of a lease, from the admin list or a take/renew
    answer (which carries no host name): id, offline, hostname, createdAt,
    updatedAt, expiresAt, metadata."""
    if "Id" in lease:
        meta = [(m["Key"], m["Value"]) for m in lease["Metadata"] or []]
        return (lease["Id"], lease["Offline"], lease["Hostname"], lease["CreatedAt"],
                lease["UpdatedAt"], lease["ExpiresAt"], tuple(meta))
    meta = [(m["key"], m["value"]) for m in lease["metadata"] or []]
    return (lease["id"], lease["offline"], lease.get("hostname", hostname),
            lease["createdAt"], lease["updatedAt"], lease["expiresAt"], tuple(meta))


def live_at(rec, t):
    return rec[5] + GRACE >= int(t)


def merged(meta, entries):
    """A renew's metadata: each entry replaces the value of the first entry
    with its key, or is appended (the keys used here fold to themselves)."""
    out = list(meta)
    first = {}
    for i, (k, _) in enumerate(out):
        first.setdefault(k, i)
    for k, v in entries:
        if k in first:
            out[first[k]] = (out[first[k]][0], v)
        else:
            first[k] = len(out)
            out.append((k, v))
    return tuple(out)


def some_metadata(rng):
    if rng.random() < 0.7:
        return []
    return [{"key": rng.choice(["seat", "site", "user"]), "value": str(rng.randrange(100))}
            for _ in range(rng.randint(1, 2))]


class Ledger:
    """What the clients know: the state of every lease after its last
    answered change, who owns it, and each client's change in flight."""

    def __init__(self):
        self.lock = threading.Lock()
        self.known = {}    # id -> record
        self.owner = {}    # id -> client
        self.pending = {}  # client -> dict describing the change in flight
        self.answered = 0  # answered changes not yet checked by a restore
        self.checked = 0

    def ids_of(self, client):
        with self.lock:
            return sorted(i for i, c in self.owner.items() if c == client)

    def send(self, client, change):
        with self.lock:
            change["sent"] = time.time()
            self.pending[client] = change

    def answer(self, client, lease_id, rec):
        """rec None: dropped."""
        with self.lock:
            del self.pending[client]
            self.answered += 1
            if rec is None:
                self.known.pop(lease_id, None)
                self.owner.pop(lease_id, None)
            else:
                self.known[rec[0]] = rec
                self.owner[rec[0]] = client

    def refused(self, client, lease_id):
        """A renew or drop answered 404: the lease must have lapsed."""
        with self.lock:
            del self.pending[client]
            rec = self.known.pop(lease_id, None)
            self.owner.pop(lease_id, None)
            return rec is None or not live_at(rec, time.time() + 1)


def change_once(client, conn, ledger, rng, serial, note=()):
    """One take, refresh, renew or drop by `client` on its own leases; a new
    lease also takes the metadata entries `note`. Answers a fault, or None."""
    ids = ledger.ids_of(client)
    op = rng.random()
    if op < 0.35 or not ids:
        host = f"c{client}-{serial}"
        offline = rng.random() < 0.5
        body = {"hostname": host, "offline": offline,
                "metadata": some_metadata(rng) + list(note)}
        if offline:
            body.update(fingerprint=host, leaseDuration=rng.choice([0, 3, 30]))
        ledger.send(client, {"kind": "take", "host": host, "body": body})
        status, answer = conn.do("POST", "/api/floating-licenses", body)
        if status != 200:
            return ("take", status, answer)
        ledger.answer(client, answer["id"], record(answer, host))
        return None
    lease_id = rng.choice(ids)
    before = ledger.known[lease_id]
    if op < 0.45:
        # A take with the key of a lease this client holds refreshes it.
        host = before[2]
        body = {"hostname": host, "offline": before[1], "metadata": some_metadata(rng)}
        if before[1]:
            body.update(fingerprint=host, leaseDuration=30)
        ledger.send(client, {"kind": "take", "host": host, "body": body, "id": lease_id,
                             "before": before})
        status, answer = conn.do("POST", "/api/floating-licenses", body)
        if status != 200:
            return ("refresh", status, answer)
        ledger.answer(client, answer["id"], record(answer, host))
        return None
    if op < 0.8:
        meta = some_metadata(rng)
        ledger.send(client, {"kind": "renew", "id": lease_id, "before": before, "meta": meta})
        status, answer = conn.do("PUT", f"/api/floating-licenses/{lease_id}",
                                 {"metadata": meta} if meta else {})
        if status == 404:
            return None if ledger.refused(client, lease_id) else ("renew refused", before)
        if status != 200:
            return ("renew", status, answer)
        ledger.answer(client, lease_id, record(answer, before[2]))
        return None
    ledger.send(client, {"kind": "drop", "id": lease_id, "before": before})
    status, _ = conn.do("DELETE", f"/api/floating-licenses/{lease_id}")
    if status == 404:
        return None if ledger.refused(client, lease_id) else ("drop refused", before)
    if status != 204:
        return ("drop", status)
    ledger.answer(client, lease_id, None)
    return None


def after_change(change, lo, hi):
    """Whether a listed record is what a change in flight, sent and not
    answered, left once done: a predicate. Times from lo to hi."""
    kind = change["kind"]
    before = change.get("before")

    def fresh_times(r, duration):
        return lo <= r[4] <= hi and r[5] == r[4] + duration

    if kind == "take":
        body = change["body"]
        meta = tuple((m["key"], m["value"]) for m in body["metadata"])

        def taken(r):
            if before is not None and r[0] == before[0]:
                # Refreshed: extended from now, metadata appended.
                return (r[1:4] == before[1:4] and fresh_times(r, LEASE)
                        and r[6] == before[6] + meta)
            duration = body.get("leaseDuration", LEASE) if body["offline"] else LEASE
            return (r[1] == body["offline"] and r[2] == change["host"] and r[3] == r[4]
                    and fresh_times(r, duration) and r[6] == meta)
        return taken
    if kind == "renew":
        meta = [(m["key"], m["value"]) for m in change["meta"]]
        return lambda r: (r[0] == before[0] and r[1:4] == before[1:4]
                          and fresh_times(r, LEASE) and r[6] == merged(before[6], meta))
    return lambda r: False  # a drop leaves nothing new


def check_restored(server, ledger, spawned, killed):
    """The listed leases against the ledger; then the ledger takes the
    listed leases as they are, changes in flight resolved."""
    conn = Client(server.port)
    status, listed = conn.do("GET", "/api/floating-licenses" + ADMIN)
    listed_at = time.time()
    conn.close()
    assert status == 200
    listed = [record(v) for v in listed]
    by_id = {r[0]: r for r in listed}
    assert len(by_id) == len(listed), "a lease is listed twice"
    lo, hi = int(spawned) - 1, int(listed_at) + 1
    with ledger.lock:
        # Lease id -> [(client, predicate)]; takes under None, since a take
        # meant to refresh a lease that has just lapsed makes a new one.
        in_flight = {}
        for client, change in ledger.pending.items():
            allowed = after_change(change, int(change["sent"]) - 1, int(killed) + 1)
            key = None if change["kind"] == "take" else change["id"]
            in_flight.setdefault(key, []).append((client, allowed))
        new_owner = {}
        for lease_id, r in by_id.items():
            assert live_at(r, lo), f"a lapsed lease was restored: {r}"
            old = ledger.known.get(lease_id)
            if old == r:
                new_owner[lease_id] = ledger.owner[lease_id]
                continue
            fits = [c for c, ok in in_flight.get(lease_id, []) + in_flight.get(None, []) if ok(r)]
            assert fits, f"listed lease is not what was answered: {r}, answered {old}"
            new_owner[lease_id] = fits[0]
        for lease_id, old in ledger.known.items():
            if lease_id in by_id or not live_at(old, hi):
                continue
            # Gone although live: only a drop in flight explains that.
            assert any(c["kind"] == "drop" and c["id"] == lease_id
                       for c in ledger.pending.values()), \
                f"an answered lease was lost: {old}"
        ledger.known = dict(by_id)
        ledger.owner = new_owner
        ledger.pending = {}
        ledger.checked += ledger.answered
        ledger.answered = 0


def check_files(directory):
    """After a kill: every journal file is whole records, at most with a
    torn end, and nothing was set aside. Answers the number of torn ends."""
    names = os.listdir(directory)
    aside = [n for n in names if ASIDE.match(n)]
    assert not aside, f"files were set aside: {aside}"
    torn = 0
    for name in ("floating_licenses.journal.old", "floating_licenses.journal"):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            end, _ = read_journal(path)
            assert end in ("clean", "torn"), f"{name} is damaged after a kill"
            torn += end == "torn"
    return torn


class Load:
    """The clients changing their own leases at once until stopped."""

    def __init__(self, port, ledger, rng, serial, note=()):
        self.stop, self.faults = threading.Event(), []
        self.threads = [threading.Thread(target=self.run,
                                         args=(port, ledger, c, random.Random(rng.random()),
                                               f"{serial}-{c}", note))
                        for c in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def run(self, port, ledger, client, rng, serial, note):
        conn = Client(port)
        try:
            for n in range(100000):
                if self.stop.is_set():
                    break
                fault = change_once(client, conn, ledger, rng, f"{serial}-{n}", note)
                if fault:
                    self.faults.append(fault)
        except (OSError, http.client.HTTPException):
            if not self.stop.is_set():
                self.faults.append(("connection lost before the kill",))
        finally:
            conn.close()

    def end(self, kill=None):
        self.stop.set()
        if kill:
            kill()
        for t in self.threads:
            t.join(10)
        assert not self.faults, self.faults


# With a journal bound of 1 MiB and new leases of about 16 KB, the journal
# starts over a few times in a run of the load: the kills land around those
# early saves too, which the minute's throttle would not let through.
CHECKPOINTS = {
    "extra": "persistence:\n  journalMaxBytes: 1048576\n"
             "monitoring:\n  metrics: true\n  metricsOpen: true\n",
    "note": tuple({"key": f"note{i:02d}", "value": "n" * 1000} for i in range(16)),
    "kills": 25,
}


@pytest.mark.parametrize("variant", ["minute", "checkpoints"])
def test_sigkill_at_random_moments_loses_no_answered_change(corvane_bin, tmp_path, variant):
    seed_value = int(os.environ.get("CORVANE_CRASH_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed_value)
    print("seed", seed_value)  # CORVANE_CRASH_SEED replays a run
    checkpoints = variant == "checkpoints"
    extra, note, kills = ((CHECKPOINTS["extra"], CHECKPOINTS["note"], CHECKPOINTS["kills"])
                          if checkpoints else ("", (), KILLS))
    directory = str(tmp_path)
    server = Server(corvane_bin, directory, port=free_port(), extra=extra)
    ledger = Ledger()
    outcomes = {}
    torn = 0
    early_saves = 0
    began = time.time()

    def kill_during_load():
        nonlocal early_saves
        if checkpoints:
            # The first change of the run saved at once; any other save
            # came from the journal's bound.
            early_saves += max(0, saves_begun(server.port) - 1)
        server.stop(signal.SIGKILL)

    try:
        server.start()
        conn = Client(server.port)
        for n in range(60):
            fault = change_once(n % CLIENTS, conn, ledger, rng, f"seed-{n}", note)
            assert fault is None, fault
        conn.close()
        killed = time.time()
        server.stop(signal.SIGKILL)
        for cycle in range(kills):
            if rng.random() < 0.2:
                server.start(wait=False)
                time.sleep(rng.uniform(0, 0.06))
                kind = "start-up"
            else:
                spawned = time.time()
                server.start()
                check_restored(server, ledger, spawned, killed)
                if rng.random() < 0.4:
                    kind = "write"
                    conn = Client(server.port)
                    fault = change_once(0, conn, ledger, rng, f"w{cycle}", note)
                    conn.close()
                    assert fault is None, fault
                    time.sleep(rng.uniform(0, 0.03))
                else:
                    kind = "load"
                    load = Load(server.port, ledger, rng, f"l{cycle}", note)
                    time.sleep(rng.uniform(0.05, 0.4))
                    load.end(kill=kill_during_load)
            killed = time.time()
            server.stop(signal.SIGKILL)
            outcomes[kind] = outcomes.get(kind, 0) + 1
            torn += check_files(directory)

        # A clean stop after the last run: nothing is in flight any more.
        spawned = time.time()
        server.start()
        check_restored(server, ledger, spawned, killed)
        load = Load(server.port, ledger, rng, "last", note)
        time.sleep(0.2)
        load.end()
        assert server.stop(signal.SIGTERM) == 0
        assert not ledger.pending
        spawned = time.time()
        server.start()
        check_restored(server, ledger, spawned, spawned)
        print("outcomes", outcomes, "torn journal ends", torn,
              "saves set off by the journal's bound", early_saves)
        print("acknowledged changes checked", ledger.checked,
              f"in {time.time() - began:.1f} s")
        assert ledger.checked > 200
        if checkpoints:
            assert early_saves >= 3
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)


def saved_ids(path):
    try:
        with open(path) as f:
            return {lease["Id"] for lease in json.load(f)}
    except (FileNotFoundError, json.JSONDecodeError):
        return set()


def test_without_the_journal_a_kill_loses_what_the_minute_did_not_save(corvane_bin, tmp_path):
    """The first change of a process is saved at once; the next ones wait for
    the save at the end of that minute, which a kill comes before."""
    directory = str(tmp_path)
    server = Server(corvane_bin, directory, extra="persistence:\n  journal: false\n")
    saved = os.path.join(directory, "floating_licenses.json")
    try:
        server.start()
        conn = Client(server.port)
        status, first = conn.do("POST", "/api/floating-licenses", {"hostname": "first"})
        assert status == 200
        deadline = time.time() + 5
        while first["id"] not in saved_ids(saved):
            assert time.time() < deadline, "the first change was not saved at once"
            time.sleep(0.01)
        status, second = conn.do("POST", "/api/floating-licenses", {"hostname": "second"})
        assert status == 200
        conn.close()
        server.stop(signal.SIGKILL)
        assert saved_ids(saved) == {first["id"]}

        server.start()
        status, _, body = server.request("GET", "/api/floating-licenses" + ADMIN)
        assert status == 200
        assert [v["id"] for v in json.loads(body)] == [first["id"]]
        status, third = Client(server.port).do("POST", "/api/floating-licenses",
                                               {"hostname": "third"})
        assert status == 200
        assert server.stop(signal.SIGTERM) == 0
        # The forced save at a clean stop holds every change.
        assert saved_ids(saved) == {first["id"], third["id"]}
        assert not [n for n in os.listdir(directory) if "journal" in n]
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)
