"""Monitoring through the real server: a known run of lease requests read
back from the Prometheus scrape (promtool's check first, then value by
value), who may scrape and with which settings, and the health route that
turns 503 once a save fails."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from server import Server, journal_end, read_journal

KEY = "apiKey=e2e-key"
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
MONITORING = "monitoring:\n  metrics: true\n"
POOLS = """seats:
  pools:
    - name: cad
      seats: 1
"""
LEASES = "/api/floating-licenses"
LEASE = "/api/floating-licenses/:id"
UNKNOWN = "00000000-0000-0000-0000-000000000000"

GAUGES = {
    "corvane_build_info", "corvane_start_time_seconds", "corvane_leases",
    "corvane_pool_seats", "corvane_http_connections",
    "corvane_last_save_success_timestamp_seconds", "corvane_journal_bytes",
    "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
}
COUNTERS = {
    "corvane_lease_requests_total", "corvane_lease_lapses_total",
    "corvane_http_requests_total", "corvane_http_connections_total",
    "corvane_save_failures_total", "corvane_journal_failures_total",
    "corvane_usage_events_lost_total",
    "process_cpu_seconds_total",
}
HISTOGRAMS = {
    "corvane_http_request_duration_seconds":
        [0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5],
    "corvane_save_duration_seconds": [0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10],
    "corvane_journal_commit_duration_seconds":
        [0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1],
}

SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse_metrics(text):
    """(families, samples) of a text-format scrape: families maps a name to
    its [help, type] and samples maps (name, sorted label pairs) to a float.
    Fails on a sample whose family has no # HELP and # TYPE before it."""
    families, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            _, kind, name, rest = (line.split(" ", 3) + [""])[:4]
            families.setdefault(name, [None, None])[0 if kind == "HELP" else 1] = rest
            continue
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.fullmatch(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.groups()
        pairs = LABEL.findall(labels or "")
        assert "".join(f'{k}="{v}",' for k, v in pairs).rstrip(",") == (labels or "").rstrip(","), line
        family = name
        if family not in families:
            family = re.sub(r"_(bucket|sum|count)$", "", name)
        assert families.get(family, [None, None])[0] is not None, f"no # HELP before {line!r}"
        assert families[family][1] is not None, f"no # TYPE before {line!r}"
        key = (name, tuple(sorted(pairs)))
        assert key not in samples, f"sample written twice: {line!r}"
        samples[key] = float(value)
    return families, samples


def series(samples, name, **fixed):
    """The samples of `name` whose labels include `fixed`, keyed by their
    other labels (a tuple of values in name order, or the one value)."""
    found = {}
    for (n, pairs), value in samples.items():
        labels = dict(pairs)
        if n != name or any(labels.get(k) != v for k, v in fixed.items()):
            continue
        rest = tuple(v for k, v in pairs if k not in fixed)
        found[rest[0] if len(rest) == 1 else rest] = value
    return found


def one(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    assert key in samples, f"{name}{labels} missing"
    return samples[key]


def check_histogram(samples, name, count, **labels):
    buckets = series(samples, name + "_bucket", **labels)
    bounds = sorted((float(le), n) for le, n in buckets.items())
    assert [b for b, _ in bounds] == HISTOGRAMS[name] + [float("inf")], (name, labels)
    counts = [n for _, n in bounds]
    assert counts == sorted(counts), f"{name}{labels} buckets not cumulative: {counts}"
    assert one(samples, name + "_count", **labels) == counts[-1] == count, (name, labels)
    assert one(samples, name + "_sum", **labels) >= 0


def promtool_check(text):
    tool = shutil.which("promtool")
    if not tool:
        pytest.fail("promtool missing: scripts/install-deps installs Debian's prometheus package")
    r = subprocess.run([tool, "check", "metrics"], input=text, capture_output=True,
                       text=True, timeout=30)
    assert (r.returncode, r.stdout + r.stderr) == (0, ""), r.stdout + r.stderr


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def version(run):
    r = run("-v")
    assert r.returncode == 0
    return r.stdout.strip().rsplit(" v", 1)[1]


def test_a_known_run_of_requests_reads_back_exactly_from_the_scrape(tmp_path, corvane_bin, run):
    requests = 0

    def call(method, path, body=None, headers=None):
        nonlocal requests
        requests += 1
        return s.request(method, path, body, headers)

    def take(host, product=None, offline=False, duration=30):
        body = {"hostname": host}
        if product:
            body["metadata"] = [{"key": "product", "value": product}]
        if offline:
            body.update(offline=True, fingerprint="fp-" + host, leaseDuration=duration)
        status, _, text = call("POST", LEASES, body)
        return status, (json.loads(text)["id"] if status == 200 else None)

    launched = time.time()
    s = Server(corvane_bin, str(tmp_path), extra=POOLS + MONITORING).start()
    ready = time.time()
    saved = os.path.join(s.directory, "floating_licenses.json")
    journal = os.path.join(s.directory, "floating_licenses.journal")
    try:
        status, a = take("a")
        assert status == 200
        # The first change after the start is saved at once; the next save
        # waits for the minute to end. The save's new journal file and the
        # removal of the covered one pass through the commit thread, alone
        # or with a record: the commits are counted from when it is done.
        deadline = time.time() + 10
        while not (os.path.exists(saved) and a in open(saved).read()) \
                or os.path.exists(journal + ".old"):
            assert time.time() < deadline, "the first change was not saved"
            time.sleep(0.02)
        saved_at = time.time()
        status, _, text = call("GET", f"/metrics?{KEY}")
        assert status == 200, text
        commits = one(parse_metrics(text)[1], "corvane_journal_commit_duration_seconds_count")

        assert take("a") == (200, a)  # refresh
        assert take("b", "cad", offline=True)[0] == 200  # cad is full now
        assert take("c", "cad")[0] == 409
        assert take("c", offline=True, duration=31)[0] == 400  # over maxOfflineLeaseDuration
        assert call("POST", LEASES, "{")[0] == 400
        assert call("PUT", f"{LEASES}/{a}", {})[0] == 200
        assert call("PUT", f"{LEASES}/{UNKNOWN}", {})[0] == 404
        assert call("PUT", f"{LEASES}/{a}", "[")[0] == 400
        status, d = take("d")
        assert status == 200
        assert call("DELETE", f"{LEASES}/{d}")[0] == 204
        assert call("DELETE", f"{LEASES}/{d}")[0] == 404
        assert call("DELETE", f"{LEASES}/{a}?{KEY}")[0] == 204  # revoke
        assert call("DELETE", f"{LEASES}/{UNKNOWN}?{KEY}")[0] == 404
        changes = 6  # the refresh, takes b and d, the renew, the drop, the revoke

        # The scrape's own connection is open; the earlier ones close soon.
        for _ in range(50):
            cpu_before = proc_cpu_seconds(s.proc.pid)
            status, headers, text = call("GET", f"/metrics?{KEY}")
            cpu_after = proc_cpu_seconds(s.proc.pid)
            assert status == 200, text
            families, samples = parse_metrics(text)
            if one(samples, "corvane_http_connections") == 1:
                break
            time.sleep(0.02)
        scraped = time.time()
        rss = proc_rss_bytes(s.proc.pid)
        fds = len(os.listdir(f"/proc/{s.proc.pid}/fd"))
        end, records = read_journal(journal)
        assert end == "clean", end
        journal_size = journal_end(records)  # the reserved zeros not counted
    finally:
        assert s.stop(signal.SIGTERM) == 0

    assert headers["Content-Type"] == METRICS_TYPE
    promtool_check(text)

    for names, kind in ((GAUGES, "gauge"), (COUNTERS, "counter")):
        for name in names:
            assert families.get(name, [None, None])[1] == kind, (name, families.get(name))
    for name in HISTOGRAMS:
        assert families.get(name, [None, None])[1] == "histogram", (name, families.get(name))

    assert series(samples, "corvane_build_info") == {version(run): 1}
    assert launched - 1 <= one(samples, "corvane_start_time_seconds") <= ready + 1
    assert series(samples, "corvane_leases") == {
        ("offline", "cad"): 1, ("online", "cad"): 0,
        ("offline", "default"): 0, ("online", "default"): 0}
    assert series(samples, "corvane_pool_seats") == {"cad": 1}  # default has no limit
    # Every combination that can happen, and no other.
    assert series(samples, "corvane_lease_requests_total") == {
        ("take", "ok"): 3, ("take", "denied"): 1, ("take", "invalid"): 1, ("take", "too_long"): 1,
        ("take", "too_many"): 0,
        ("refresh", "ok"): 1,
        ("renew", "ok"): 1, ("renew", "invalid"): 1, ("renew", "not_found"): 1,
        ("drop", "ok"): 1, ("drop", "not_found"): 1,
        ("revoke", "ok"): 1, ("revoke", "not_found"): 1,
    }
    # A lapse needs at least 45 s and a sweep; the run is far shorter.
    assert series(samples, "corvane_lease_lapses_total") == {"cad": 0, "default": 0}

    assert series(samples, "corvane_http_requests_total", route=LEASES) == {
        "200": 4, "409": 1, "400": 2}
    assert series(samples, "corvane_http_requests_total", route=LEASE) == {
        "200": 1, "400": 1, "404": 3, "204": 2}
    for route in (LEASES, LEASE):
        check_histogram(samples, "corvane_http_request_duration_seconds", 7, route=route)
    assert one(samples, "corvane_http_connections") == 1
    # Every request had its own connection, and so had the start-up probe.
    assert one(samples, "corvane_http_connections_total") == requests + 1

    if scraped - saved_at < 55:  # else the minute's second save may have run
        check_histogram(samples, "corvane_save_duration_seconds", 1)
    assert int(launched) <= one(samples, "corvane_last_save_success_timestamp_seconds") <= saved_at + 1
    assert one(samples, "corvane_save_failures_total") == 0
    # One client, one request at a time: each change is a commit of its own.
    check_histogram(samples, "corvane_journal_commit_duration_seconds", commits + changes)
    assert one(samples, "corvane_journal_bytes") == journal_size
    assert one(samples, "corvane_journal_failures_total") == 0

    assert rss / 2 <= one(samples, "process_resident_memory_bytes") <= rss * 2
    # Counted while the scrape's connection and the listing's own
    # descriptor were open, listed here after them.
    assert fds - 2 <= one(samples, "process_open_fds") <= fds + 2
    assert cpu_before - 0.02 <= one(samples, "process_cpu_seconds_total") <= cpu_after + 0.02
    assert launched - 1 <= one(samples, "process_start_time_seconds") <= ready + 1


def sign_in(s):
    status, _, body = s.request("POST", "/api/login", {"username": "admin", "password": "s3cret"},
                                {"Content-Type": "application/json"})
    assert status == 200, body
    return {"Authorization": "Bearer " + json.loads(body)["accessToken"]}


@pytest.mark.parametrize("monitoring,with_key,with_token,without", [
    (MONITORING, 200, 200, 401),
    ("Monitoring:\n  METRICS: true\n  metricsOpen: true\n", 200, 200, 200),
    ("monitoring:\n  metricsOpen: true\n", 301, 301, 301),  # metrics off: an unknown path
    ("", 301, 301, 301),
])
def test_who_may_scrape(tmp_path, corvane_bin, monitoring, with_key, with_token, without):
    s = Server(corvane_bin, str(tmp_path), extra=monitoring)
    with open(s.config) as f:
        text = f.read()
    with open(s.config, "w") as f:
        f.write(text.replace("auth:\n", "auth:\n  admins:\n    - username: admin\n"
                                        "      password: s3cret\n", 1))
    s.start()
    try:
        token = sign_in(s)
        for method in ("GET", "HEAD"):
            for path, headers, want in ((f"/metrics?{KEY}", {}, with_key),
                                        ("/metrics", token, with_token),
                                        ("/metrics", {}, without),
                                        ("/metrics?apiKey=wrong", {}, without)):
                status, got, body = s.request(method, path, headers=headers)
                assert status == want, (method, path, headers, body)
                if status == 301:
                    assert got["Location"] == "/"
                if status == 200:
                    assert got["Content-Type"] == METRICS_TYPE
                    assert (body == "") == (method == "HEAD"), method
    finally:
        assert s.stop(signal.SIGTERM) == 0


def health(s, method="GET"):
    status, headers, body = s.request(method, "/api/server/health")
    assert headers["Content-Type"].startswith("application/json"), headers
    return status, (json.loads(body, object_pairs_hook=list) if body else None)


def test_health_is_quiet_and_turns_503_when_a_save_fails(tmp_path, corvane_bin, run):
    s = Server(corvane_bin, str(tmp_path), extra=MONITORING)
    started = time.time()
    s.start()
    saved = os.path.join(s.directory, "floating_licenses.json")
    try:
        status, body = health(s)
        assert status == 200
        assert [k for k, _ in body] == ["status", "version", "uptimeSeconds", "leases",
                                        "lastSaveAt", "lastSaveOk", "journalOk", "loadedAt"]
        body = dict(body)
        assert 0 <= body.pop("uptimeSeconds") <= time.time() - started + 1
        # When the configuration in force was read: at the start.
        assert started - 1 <= body.pop("loadedAt") <= time.time() + 1
        assert body == {"status": "ok", "version": version(run), "leases": 0,
                        "lastSaveAt": 0, "lastSaveOk": True, "journalOk": True}
        assert health(s, "HEAD") == (200, None)

        # Neither route writes a log line: the take after them and its
        # failed save write the only lines there are.
        before = s.stdout()
        for _ in range(3):
            assert health(s)[0] == 200
            assert health(s, "HEAD")[0] == 200
            assert s.request("GET", f"/metrics?{KEY}")[0] == 200
        # A directory where the saved list goes: the save's rename onto it
        # fails, as root too (a mode would not stop root).
        os.mkdir(saved)
        open(os.path.join(saved, "keep"), "w").close()
        taken = time.time()
        status, _, text = s.request("POST", LEASES, {"hostname": "a"})
        assert status == 200, text
        lease = json.loads(text)["id"]
        deadline = time.time() + 10
        # The failure is counted before its line is logged.
        while health(s)[0] == 200 or "ERR Saving" not in s.stdout()[len(before):]:
            assert time.time() < deadline, "no 503 and error line after the failed save"
            time.sleep(0.05)
        after = [l.split("] ", 1)[1] for l in s.stdout()[len(before):].splitlines() if "] " in l]
        assert after == [
            "INF Floating license request from IP address: 127.0.0.1",
            f"INF Client Id: {lease} Floating license request successful for IP address: 127.0.0.1",
            f"ERR Saving the floating licenses to {saved} failed: rename temp file: Is a directory",
        ]

        status, body = health(s)
        assert status == 503
        body = dict(body)
        assert int(taken) <= body.pop("lastSaveAt") <= time.time() + 1
        body.pop("uptimeSeconds")
        body.pop("loadedAt")
        assert body == {"status": "degraded", "version": version(run), "leases": 1,
                        "lastSaveOk": False, "journalOk": True}
        assert health(s, "HEAD") == (503, None)
        _, samples = parse_metrics(s.request("GET", f"/metrics?{KEY}")[2])
        assert one(samples, "corvane_save_failures_total") == 1
        assert one(samples, "corvane_last_save_success_timestamp_seconds") == 0
        assert one(samples, "corvane_journal_failures_total") == 0
        shutil.rmtree(saved)  # the save at the stop succeeds
    finally:
        assert s.stop(signal.SIGTERM) == 0
    assert lease in open(saved).read()
