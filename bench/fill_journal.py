#!/usr/bin/env python3
"""Writes a large lease journal through a running server, for the restart
figures of bench/journal.sh: LEASES leases of about 64 KB each (250
metadata entries, within a request's bounds), then renews that give them
new metadata values in turn, each a whole record of about 64 KB, until the
journal file holds MIB MiB. Eight connections at once, so that commits
carry several records.

usage: bench/fill_journal.py PORT JOURNAL_FILE MIB LEASES
"""
import http.client
import json
import os
import sys
import threading

CONNECTIONS = 8


def metadata(n):
    return [{"key": f"k{i:03d}", "value": f"{n:08d}" + "v" * 242} for i in range(250)]


def journal_bytes(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0  # between a save's turn to a new file and its creation


def send(conn, method, path, body):
    conn.request(method, path, body=json.dumps(body),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    text = resp.read()
    if resp.status != 200:
        raise SystemExit(f"{method} {path}: {resp.status} {text[:200]!r}")
    return json.loads(text)


def main():
    port, journal, mib, leases = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                  int(sys.argv[4]))
    target = mib << 20
    done = threading.Event()

    def run(worker):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        ids = [send(conn, "POST", "/api/floating-licenses",
                    {"hostname": f"fat-{i}", "metadata": metadata(0)})["id"]
               for i in range(worker, leases, CONNECTIONS)]
        n = 0
        while ids and not done.is_set():
            n += 1
            send(conn, "PUT", f"/api/floating-licenses/{ids[n % len(ids)]}",
                 {"metadata": metadata(n)})
            if n % 64 == 0 and journal_bytes(journal) >= target:
                done.set()
        conn.close()

    threads = [threading.Thread(target=run, args=(w,)) for w in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
