"""The lease files on disk: a journal damaged by hand is cut back or set
aside at the restore, and the persistence settings decide where the files go
and whether there is a journal."""
import json
import os
import re
import signal
import time

import pytest

from server import (Server, crc32c, free_port, journal_end, listed_ids, read_journal, take,
                    write_config)

JOURNAL = "floating_licenses.journal"
ASIDE = re.compile(r"^floating_licenses\.journal\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-\d+)?$")



def saved_ids(path):
    try:
        with open(path) as f:
            return {lease["Id"] for lease in json.load(f)}
    except (FileNotFoundError, json.JSONDecodeError):
        return set()


def warnings(server):
    return [line for line in server.stdout().splitlines() if " WRN " in line]


@pytest.fixture
def killed_with_three_records(server):
    """A take that the minute's save holds, then three takes whose records
    alone are in the journal, then SIGKILL. Answers the ids in order and the
    (offset, length) of the three records."""
    directory = server.directory
    server.start()
    first = take(server, "saved")
    deadline = time.time() + 5
    while first not in saved_ids(os.path.join(directory, "floating_licenses.json")):
        assert time.time() < deadline, "the first change was not saved"
        time.sleep(0.01)
    # The save started a new journal file: these go there, and only these.
    later = [take(server, f"journal-{n}") for n in range(3)]
    server.stop(signal.SIGKILL)
    end, records = read_journal(os.path.join(directory, JOURNAL))
    assert (end, len(records)) == ("clean", 3)
    return [first] + later, records


def test_a_torn_last_record_is_cut_off_and_the_records_before_it_restored(
        server, killed_with_three_records):
    ids, records = killed_with_three_records
    path = os.path.join(server.directory, JOURNAL)
    at, length = records[-1]
    os.truncate(path, at + length // 2)

    server.start()
    assert os.path.getsize(path) == at, "not cut back to the last whole record"
    assert listed_ids(server) == set(ids[:3])
    assert any("torn record" in w and JOURNAL in w for w in warnings(server)), \
        server.stdout()
    assert not [n for n in os.listdir(server.directory) if ASIDE.match(n)]
    after = take(server, "after")
    assert listed_ids(server) == set(ids[:3]) | {after}


def test_the_zeros_reserved_after_the_records_are_no_torn_end(
        server, killed_with_three_records):
    """Killed with the zeros the journal writes ahead of its records after
    them: the restart restores every record, warns of nothing and leaves
    the file as it was."""
    ids, records = killed_with_three_records
    path = os.path.join(server.directory, JOURNAL)
    with open(path, "rb") as f:
        before = f.read()
    assert len(before) > journal_end(records)

    server.start()
    assert listed_ids(server) == set(ids)
    assert not warnings(server), server.stdout()
    with open(path, "rb") as f:
        assert f.read() == before

    # The journal goes on after the restored records.
    after = take(server, "after")
    server.stop(signal.SIGKILL)
    server.start()
    assert listed_ids(server) == set(ids) | {after}
    assert not warnings(server), server.stdout()


def test_a_damaged_record_sets_the_journal_aside_and_a_new_one_works(
        server, killed_with_three_records):
    ids, records = killed_with_three_records
    path = os.path.join(server.directory, JOURNAL)
    with open(path, "rb") as f:
        original = f.read()
    at, length = records[1]  # with a whole record after it
    damaged = bytearray(original)
    damaged[at + length // 2] ^= 0x10
    with open(path, "wb") as f:
        f.write(damaged)

    server.start()
    # The records before the damaged one are restored, none after it.
    assert listed_ids(server) == set(ids[:2])
    aside = [n for n in os.listdir(server.directory) if ASIDE.match(n)]
    assert len(aside) == 1, os.listdir(server.directory)
    with open(os.path.join(server.directory, aside[0]), "rb") as f:
        assert f.read() == bytes(damaged), "the copy set aside was changed"
    with open(path, "rb") as f:
        assert f.read() == original[:at], "the journal is cut at the damage"
    assert any("damaged" in w and aside[0] in w for w in warnings(server)), server.stdout()

    # The journal was cut at the damage and keeps what follows.
    after = take(server, "after")
    server.stop(signal.SIGKILL)
    server.start()
    assert listed_ids(server) == set(ids[:2]) | {after}
    assert [n for n in os.listdir(server.directory) if ASIDE.match(n)] == aside


def framed_drop(prefix):
    """A whole journal record (a drop) made of bytes below 0x80, so that a
    client can send it as a metadata value: an id is tried until the
    checksum bytes are such."""
    for n in range(10000):
        ident = f"{prefix}{n:04d}".encode()
        payload = b"\x03" + bytes([len(ident)]) + ident
        head = len(payload).to_bytes(4, "little")
        frame = head + crc32c(head + payload).to_bytes(4, "little") + payload
        if all(b < 0x80 for b in frame):
            return frame
    raise AssertionError("no such id found")


def test_a_torn_record_with_a_record_inside_its_text_is_still_torn(server):
    """A crash in the middle of writing a lease whose metadata holds the
    bytes of a record leaves them whole inside the cut-off part; that is
    still a torn end, not damage."""
    directory = server.directory
    server.start()
    first = take(server, "saved")
    deadline = time.time() + 5
    while first not in saved_ids(os.path.join(directory, "floating_licenses.json")):
        assert time.time() < deadline, "the first change was not saved"
        time.sleep(0.01)
    inner = framed_drop("inner")
    status, _, body = server.request("POST", "/api/floating-licenses", {
        "hostname": "planted",
        "metadata": [{"key": "a", "value": inner.decode()}, {"key": "b", "value": "y" * 64}]})
    assert status == 200, body
    server.stop(signal.SIGKILL)
    path = os.path.join(directory, JOURNAL)
    end, records = read_journal(path)
    assert (end, len(records)) == ("clean", 1)
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(inner)
    os.truncate(path, at + len(inner) + 10)  # cut inside the value after it

    server.start()
    assert listed_ids(server) == {first}
    assert not [n for n in os.listdir(directory) if ASIDE.match(n)], "set aside"
    assert os.path.getsize(path) == records[0][0]
    assert any("torn record" in w for w in warnings(server)), server.stdout()


def test_a_relative_directory_is_created_beside_the_config_file(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra="persistence:\n  directory: data/leases\n")
    try:
        s.start()
        lease = take(s, "here")
        assert s.stop(signal.SIGTERM) == 0
    finally:
        if s.proc and s.proc.poll() is None:
            s.stop(signal.SIGKILL)
    files = tmp_path / "data" / "leases"
    assert saved_ids(files / "floating_licenses.json") == {lease}
    assert (files / JOURNAL).exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith("floating_licenses")]


def test_a_directory_that_cannot_be_created_exits_with_202_and_names_it(run, tmp_path):
    (tmp_path / "plain-file").write_text("not a directory\n")
    config = write_config(str(tmp_path), free_port(),
                          "persistence:\n  directory: plain-file/leases\n")
    result = run("--start", "-c", config, timeout=20)
    assert result.returncode == 202, result.stdout + result.stderr
    wanted = str(tmp_path / "plain-file" / "leases")
    assert wanted in result.stdout + result.stderr, result.stdout + result.stderr
