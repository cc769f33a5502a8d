"""The clients of the high-availability test, run in the clients' network
namespace against the virtual address.

  client.py load URL LEDGER STOP_FILE   takes, renews and drops leases from
      four threads until STOP_FILE exists, one connection per request (as a
      client that finds its server gone reconnects), and writes every
      answered change and every failed request to LEDGER (JSON).
  client.py check URL SINCE LEDGER... [--seeded N]   compares the server's live leases
      with the ledgers (of every run so far): every lease whose last answered
      change left it live is there, not older than that change; every lease
      answered as dropped is gone; no more leases are there than takes could
      have made. Also prints how long after SINCE (a Unix time) the clients
      were served again. --seeded: N leases were in the state before the
      clients began (they must all still be there). Exits 1 on a lost
      change.
"""
import http.client
import json
import os
import random
import sys
import threading
import time
import urllib.parse

THREADS = 4
ADMIN = "?apiKey=ha-key"


def request(url, method, path, body=None):
    """(status, body) or (None, None) when no answer came."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=2)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body))
        resp = conn.getresponse()
        text = resp.read().decode()
        return resp.status, (json.loads(text) if text.strip() else None)
    except (OSError, http.client.HTTPException, ValueError):
        return None, None
    finally:
        conn.close()


def worker(url, n, stop_file, events, lock):
    rng = random.Random(n)
    live = []
    pending_drop = None  # a drop not yet answered is sent again until it is
    while not os.path.exists(stop_file):
        if pending_drop:
            op, lease = "drop", pending_drop
        elif len(live) < 20 or rng.random() < 0.2:
            op, lease = "take", None
        elif rng.random() < 0.75:
            op, lease = "renew", rng.choice(live)
        else:
            op, lease = "drop", rng.choice(live)
        sent = time.time()
        if op == "take":
            status, body = request(url, "POST", "/api/floating-licenses",
                                   {"hostname": f"ha-{n}-{rng.randrange(1 << 30)}"})
        elif op == "renew":
            status, body = request(url, "PUT", f"/api/floating-licenses/{lease}", {})
        else:
            status, body = request(url, "DELETE", f"/api/floating-licenses/{lease}")
        done = time.time()
        ok = status in (200, 204) or (op == "drop" and status == 404 and pending_drop)
        event = {"op": op, "id": lease, "sent": sent, "done": done, "status": status}
        if ok and op in ("take", "renew"):
            event["id"] = body["id"]
            event["updatedAt"] = body["updatedAt"]
            if op == "take":
                live.append(body["id"])
        if ok and op == "drop":
            live.remove(lease)
            pending_drop = None
        elif op == "drop":
            pending_drop = lease
        event["ok"] = bool(ok)
        with lock:
            events.append(event)
        if not ok:
            time.sleep(0.05)


def load(url, ledger, stop_file):
    events, lock = [], threading.Lock()
    threads = [threading.Thread(target=worker, args=(url, n, stop_file, events, lock))
               for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(ledger, "w") as f:
        json.dump(events, f)


def check(url, since, ledgers, seeded=0):
    events = []
    for ledger in ledgers:
        with open(ledger) as f:
            events += json.load(f)
    last = {}
    for e in sorted((e for e in events if e["ok"]), key=lambda e: e["done"]):
        last[e["id"]] = e
    status, rows = None, None
    deadline = time.time() + 60
    while status != 200 and time.time() < deadline:
        status, rows = request(url, "GET", "/api/floating-licenses" + ADMIN)
        if status != 200:
            time.sleep(0.2)
    if status != 200:
        print(f"check: the list was not answered ({status})")
        return 1
    held = {r["id"]: r for r in rows}
    lost = [i for i, e in last.items()
            if e["op"] != "drop" and (i not in held or held[i]["updatedAt"] < e["updatedAt"])]
    back = [i for i, e in last.items() if e["op"] == "drop" and i in held]
    answered = sum(e["ok"] for e in events)
    unanswered_takes = sum(1 for e in events if e["op"] == "take" and not e["ok"])
    acked_live = sum(1 for e in last.values() if e["op"] != "drop")
    print(f"check: {answered} changes answered, {len(events) - answered} not; "
          f"{acked_live} leases answered as live, {len(held)} held by the server "
          f"(beside {seeded} from before, at most {unanswered_takes} more from "
          f"takes without an answer); "
          f"lost {len(lost)}, dropped but back {len(back)}")
    extra = len(held) - acked_live - seeded
    ok = not lost and not back and 0 <= extra <= unanswered_takes
    # A request sent just after SINCE may still reach the old server: the
    # clients are served again by the first answer to a request sent after
    # the first one that failed.
    failures = sorted(e["sent"] for e in events if not e["ok"] and e["sent"] >= since)
    first_failure = failures[0] if failures else since
    after = sorted(e["done"] for e in events if e["ok"] and e["sent"] >= first_failure)
    if after:
        failed = sum(1 for t in failures if t < after[0])
        print(f"check: clients served again {after[0] - since:.2f} s after the "
              f"event; {failed} requests unanswered or refused meanwhile")
    else:
        print("check: no answer after the event")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1] == "load":
        load(*sys.argv[2:5])
    else:
        args, seeded = sys.argv[4:], 0
        if "--seeded" in args:
            at = args.index("--seeded")
            seeded = int(args[at + 1])
            del args[at:at + 2]
        sys.exit(check(sys.argv[2], float(sys.argv[3]), args, seeded))
