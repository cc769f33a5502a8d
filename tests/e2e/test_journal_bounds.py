"""The journal's size bound against the server as a process: a journal file
whose records pass persistence.journalMaxBytes sets off a save at once,
which starts the journal over, so the journal stays bounded between the
minute's saves and a kill loses nothing that was answered; and a restart
reads a journal far larger than its leases a piece at a time, its resident
memory staying within twice what it holds once it serves."""
import json
import os
import signal
import time

from server import Client, Server, sanitized, saves_begun

MIB = 1024 * 1024
ADMIN = "?apiKey=e2e-key"
JOURNAL = "floating_licenses.journal"
LEASES = 4


def fat_metadata(n):
    """250 entries of about 250 bytes, within a request's bounds (256
    entries, 64 KiB): a renew that changes their values writes the whole
    lease, a record of about 64 KB."""
    return [{"key": f"k{i:03d}", "value": f"{n:06d}" + "v" * 244} for i in range(250)]


def take_fat_leases(client):
    ids = []
    for n in range(LEASES):
        status, answer = client.do("POST", "/api/floating-licenses",
                                   {"hostname": f"fat-{n}", "metadata": fat_metadata(0)})
        assert status == 200, answer
        ids.append(answer["id"])
    return ids


def renew_fat(client, ids, renews, after=None):
    """Renews the leases in turn with new values; answers the number of the
    last renew of each lease. `after` runs after each answer."""
    last = {}
    for n in range(1, renews + 1):
        lease = ids[n % len(ids)]
        status, answer = client.do("PUT", f"/api/floating-licenses/{lease}",
                                   {"metadata": fat_metadata(n)})
        assert status == 200, answer
        last[lease] = n
        if after:
            after()
    return last


def restored_numbers(server):
    """Lease id -> the renew number its restored metadata carries."""
    status, _, body = server.request("GET", "/api/floating-licenses" + ADMIN)
    assert status == 200
    numbers = {}
    for lease in json.loads(body):
        values = {m["value"][:6] for m in lease["metadata"]}
        assert len(values) == 1, "a lease restored with the values of two renews"
        numbers[lease["id"]] = int(values.pop())
    return numbers


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def test_a_journal_past_its_bound_is_saved_at_once_and_starts_over(corvane_bin, tmp_path):
    """20 MB of renews within a few seconds, far less than the minute
    between throttled saves: without the bound one journal file holds them
    all; with a bound of 1 MiB the journal starts over every megabyte or so.
    The bound allows for the records that come while a save starts and the
    1 MiB steps the file grows by. A kill after them loses nothing."""
    directory = str(tmp_path)
    server = Server(corvane_bin, directory,
                    extra="persistence:\n  journalMaxBytes: 1048576\n"
                          "monitoring:\n  metrics: true\n  metricsOpen: true\n")
    journal = os.path.join(directory, JOURNAL)
    try:
        server.start()
        client = Client(server.port, timeout=30)
        ids = take_fat_leases(client)
        deadline = time.time() + 10
        while saves_begun(server.port) < 1:  # the first change saves at once
            assert time.time() < deadline, "the first change was not saved"
            time.sleep(0.01)
        largest = [0]

        def note_size():
            try:
                largest[0] = max(largest[0], os.path.getsize(journal))
            except FileNotFoundError:
                pass  # turned to the covered file, the new one not yet made

        last = renew_fat(client, ids, 320, note_size)
        checkpoints = saves_begun(server.port) - 1
        client.close()
        server.stop(signal.SIGKILL)
        print(f"\n{checkpoints} saves set off by the bound; journal file at most "
              f"{largest[0]} bytes")
        assert largest[0] <= 6 * MIB
        assert checkpoints >= 4

        server.start()
        assert restored_numbers(server) == last
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)


def test_a_restart_from_a_large_journal_stays_within_twice_its_steady_memory(
        corvane_bin, tmp_path):
    """48 MB of journal (no bound) over four leases of 64 KB: read whole,
    the journal alone took the restart's peak past twice the resident
    memory of the server serving the restored leases."""
    directory = str(tmp_path)
    server = Server(corvane_bin, directory, extra="persistence:\n  journalMaxBytes: 0\n")
    try:
        server.start()
        client = Client(server.port, timeout=30)
        ids = take_fat_leases(client)
        last = renew_fat(client, ids, 750)
        client.close()
        server.stop(signal.SIGKILL)
        journal_bytes = os.path.getsize(os.path.join(directory, JOURNAL))
        assert journal_bytes > 40 * MIB

        server.start()
        pid = server.proc.pid
        peak, steady = status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")
        print(f"\njournal {journal_bytes} bytes: restart peak {peak} kB, "
              f"serving {steady} kB")
        assert restored_numbers(server) == last
        if not sanitized(pid):
            assert peak <= 2 * steady, (peak, steady)
    finally:
        if server.proc and server.proc.poll() is None:
            server.stop(signal.SIGKILL)
