#!/usr/bin/env python3
"""Writes a saved lease list for load tests, so a server starts with many
live leases at once instead of being filled by requests.

usage: bench/gen_leases.py COUNT OUT_DIR [--pool N] [--ip 127.0.0.1]
                           [--seat-pools NAME,NAME,...]

OUT_DIR gets floating_licenses.json (COUNT online leases expiring in ten
years), ids.txt (the ids of the first N leases, for renewals) and
hosts.txt (their host names, for takes that refresh a live lease: each lease
key is SHA-256 of "<ip>|<hostname>" in upper-case hex, as the server makes
it for a client at that address). With --seat-pools the leases take the
named seat pools in turn (a "Pool" member) and each line of hosts.txt is
"<hostname> <pool>", for takes that name the pool of their lease.
"""
import argparse
import hashlib
import os
import random
import time
import uuid


def main():
    p = argparse.ArgumentParser()
    p.add_argument("count", type=int)
    p.add_argument("out_dir")
    p.add_argument("--pool", type=int, default=1000)
    p.add_argument("--ip", default="127.0.0.1")
    p.add_argument("--seat-pools", default="")
    a = p.parse_args()
    seat_pools = [n for n in a.seat_pools.split(",") if n]
    os.makedirs(a.out_dir, exist_ok=True)
    rng = random.Random(20240501)
    now = int(time.time())
    expires = now + 10 * 365 * 86400
    pool = min(a.pool, a.count)
    ids, hosts = [], []
    head = ('{"Id":"%s","Ip":"' + a.ip + '","Os":"linux","OsVersion":"12",'
            '"UserHash":"","Hostname":"%s","Fingerprint":"%s","Offline":false,'
            '"ClientVersion":"1.0","CreatedAt":' + str(now) + ',"UpdatedAt":' +
            str(now) + ',"ExpiresAt":' + str(expires) +
            ',"Metadata":null,"IsValid":true%s}')
    path = os.path.join(a.out_dir, "floating_licenses.json")
    with open(path + ".tmp", "w") as f:
        f.write("[")
        for i in range(a.count):
            lease_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            host = "bench-h%d" % i
            key = hashlib.sha256(
                (a.ip + "|" + host).encode()).hexdigest().upper()
            if i:
                f.write(",")
            seat_pool = seat_pools[i % len(seat_pools)] if seat_pools else ""
            f.write(head % (lease_id, host, key,
                            ',"Pool":"%s"' % seat_pool if seat_pool else ""))
            if i < pool:
                ids.append(lease_id)
                hosts.append(host + (" " + seat_pool if seat_pool else ""))
        f.write("]")
    os.replace(path + ".tmp", path)
    with open(os.path.join(a.out_dir, "ids.txt"), "w") as f:
        f.write("\n".join(ids) + "\n")
    with open(os.path.join(a.out_dir, "hosts.txt"), "w") as f:
        f.write("\n".join(hosts) + "\n")


if __name__ == "__main__":
    main()
