"""The server as a process against clients that hold connections without
finishing what they started: the per-address cap, the descriptor limit
raised at start, the longest idle connections closed near the limit, and
the sign-in throttle. Loopback only (the server listens on all interfaces,
so clients can come from other 127.0.0.0/8 addresses); every socket is
closed by the test."""
import contextlib
import json
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

from server import Server

CONFIG_REQUEST = b"GET /api/server/config HTTP/1.1\r\nHost: x\r\n\r\n"
HALF_HEAD = b"GET /api/server/config HTTP/1.1\r\nHost: x\r\nX-Slow: "


def add_keys(server, section, lines):
    """Adds `lines` (indented YAML) to a section the helper has written."""
    with open(server.config) as f:
        text = f.read()
    head = f"{section}:\n"
    assert head in text
    text = text.replace(head, head + lines, 1)
    with open(server.config, "w") as f:
        f.write(text)


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(sock):
    """One answer with a Content-Length; None when the connection ends first."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                return int(data.split(b" ", 2)[1]), data[head_end + 4:head_end + 4 + length]
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk


def ask(sock, request=CONFIG_REQUEST):
    try:
        sock.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        return None
    return read_answer(sock)


def closed_by_server(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_now(socks):
    """Indexes of the sockets the server has closed by now."""
    poll = select.poll()
    for s in socks:
        poll.register(s, select.POLLIN)
    ready = {fd for fd, _ in poll.poll(0)}
    return [i for i, s in enumerate(socks)
            if s.fileno() in ready and closed_by_server(s, 1)]


def served_from(port, source):
    with contextlib.closing(connect(port, source)) as s:
        answer = ask(s)
    return answer is not None and answer[0] == 200


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def nofile(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@contextlib.contextmanager
def running(server, **start):
    server.start(**start)
    try:
        yield server
    finally:
        if server.proc.poll() is None:
            server.stop(signal.SIGKILL)


@contextlib.contextmanager
def sockets():
    """Sockets closed with a reset at the end, so that none lingers on a
    local port that a later test's server might be given."""
    held = []
    try:
        yield held
    finally:
        for s in held:
            if s.fileno() >= 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()


@pytest.fixture
def own_descriptors():
    """Lets this process hold a few thousand sockets for one test."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip(f"descriptor hard limit {hard} is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_connections_past_the_per_address_cap_are_closed_at_once(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "server", "  maxConnectionsPerIp: 4\n")
    with running(server), sockets() as held:
        held += [connect(server.port) for _ in range(4)]
        beyond = connect(server.port)
        held.append(beyond)
        assert closed_by_server(beyond, 5)
        assert served_from(server.port, "127.0.0.2")
        assert ask(held[0]) is not None  # the four are served as before
        held[1].close()
        deadline = time.time() + 5
        while not served_from(server.port, "127.0.0.1"):
            assert time.time() < deadline, "a freed place was not given again"
            time.sleep(0.05)


def test_trusted_proxies_are_not_capped(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "server", "  maxConnectionsPerIp: 2\n")
    with open(server.config, "a") as f:
        f.write("proxy:\n  trustedProxies: [127.0.0.1]\n")
    with running(server), sockets() as held:
        held += [connect(server.port) for _ in range(5)]
        for s in held:
            assert ask(s)[0] == 200


# The review's case: 1,100 half-sent heads under the usual soft limit of
# 1,024 shut new clients out. The limit is raised at start, so they fit;
# spread over five addresses they stay below the per-address cap.
def test_half_sent_heads_under_a_low_soft_limit_leave_room(corvane_bin, tmp_path, own_descriptors):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "logging", "  logLevel: 0\n")
    with running(server, preexec_fn=nofile(1024, own_descriptors)), sockets() as held:
        rss_before = rss_kb(server.proc.pid)
        for i in range(1100):
            s = connect(server.port, f"127.0.0.{2 + i % 5}")
            held.append(s)
            s.sendall(HALF_HEAD)
        time.sleep(0.5)
        rss_during = rss_kb(server.proc.pid)
        assert served_from(server.port, "127.0.0.1")
        with contextlib.closing(connect(server.port, "127.0.0.1")) as s:
            assert ask(s)[0] == 200
        print(f"RSS {rss_before} kB before, {rss_during} kB with 1,100 half-sent heads")
        assert rss_during - rss_before < 64 * 1024
    assert f"DBG Open file limit: {own_descriptors}" in server.stdout()


# Under a descriptor limit of 200 the server holds 180 connections before it
# closes the longest idle ones (down to 159); half-sent heads are not idle.
def test_longest_idle_give_way_near_the_descriptor_limit(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "logging", "  logLevel: 0\n")
    with running(server, preexec_fn=nofile(200, 200)), sockets() as held:
        for _ in range(5):
            held.append(connect(server.port))
            held[-1].sendall(HALF_HEAD)
        for _ in range(185):
            s = connect(server.port)
            held.append(s)
            assert ask(s)[0] == 200  # idle from here on, in this order
            time.sleep(0.005)
        assert served_from(server.port, "127.0.0.1")
        time.sleep(0.3)
        assert closed_now(held) == list(range(5, 5 + 21))
        assert ask(held[-1])[0] == 200
    out = server.stdout()
    assert "DBG Open file limit: 200" in out
    warnings = [l for l in out.splitlines() if "WRN Open connections near the limit" in l]
    assert len(warnings) == 1
    assert warnings[0].endswith(
        "WRN Open connections near the limit (180 of 200): closing the longest idle ones,"
        " then the most stalled")


def checks_allowed(seconds):
    """Ten free password checks, then one each time a refusal ends: 1, 2, 4,
    8 and 16 s after the one before, and then every 30 s."""
    allowed, at, refusal = 10, 1, 1
    while at <= seconds:
        allowed += 1
        refusal = min(refusal * 2, 30)
        at += refusal
    return allowed


# The review's case: many parallel sign-ins from one address. Every sign-in
# here that is checked fails with 400 and every one refused unchecked gets
# 429, so the 400s count the password checks, whatever the timing.
def test_parallel_sign_ins_from_one_address_are_refused_unchecked(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "auth", "  admins:\n    - username: admin\n      password: s3cret\n")
    failed = (400, {"message": "Authentication Failed. Please try again!"})
    refused = (429, {"code": "TOO_MANY_SIGN_IN_ATTEMPTS",
                     "message": "Too many sign-in attempts. Please try again later!"})
    body = json.dumps({"username": "admin", "password": "wrong"}).encode()
    wrong = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def sign_in(password):
        status, _, answer = server.request(
            "POST", "/api/login", {"username": "admin", "password": password},
            {"Content-Type": "application/json"})
        return status, json.loads(answer)

    with running(server), sockets() as held:
        held += [connect(server.port) for _ in range(200)]
        began = time.monotonic()
        answers = []
        for _ in range(5):
            for s in held:
                s.sendall(wrong)
            answers += [read_answer(s) for s in held]
        assert None not in answers
        took = time.monotonic() - began
        answers = [(status, json.loads(text)) for status, text in answers]
        checks = answers.count(failed)
        print(f"{checks} password checks for {len(answers)} sign-ins in {took:.2f} s")
        assert checks + answers.count(refused) == len(answers)
        # The time only widens the bound: a refusal cannot end sooner.
        assert 1 <= checks <= checks_allowed(took)
        deadline = time.monotonic() + 40
        refusals = answers.count(refused)
        while (answer := sign_in("s3cret")) == refused:
            assert time.monotonic() < deadline, "the refusal did not end"
            refusals += 1
            time.sleep(0.1)
        assert answer[0] == 200 and "accessToken" in answer[1]
        for _ in range(9):  # the success forgave: ten free failures again
            assert sign_in("wrong") == failed
        tenth = time.monotonic()
        assert sign_in("wrong") == failed
        answer = sign_in("s3cret")
        if time.monotonic() - tenth < 1:  # else the refusal may have ended
            assert answer == refused
        refusals += answer == refused
        server.stop()
    out = server.stdout()
    assert out.count("ERR TOO_MANY_SIGN_IN_ATTEMPTS Too many sign-in attempts. "
                     "Please try again later!\n") == refusals


TAKE_HEAD = (b"POST /api/floating-licenses HTTP/1.1\r\nHost: x\r\n"
             b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n")
BODY_LIMIT = 4 * 1024 * 1024
# What the server lets one address hold of bodies on their way.
BODIES_PER_ADDRESS = 64 * 1024 * 1024
# Resident memory beyond the bodies themselves: each serving thread's
# allocator arena keeps a few MiB (a thread per processor).
GROWTH_SLACK_KB = (32 + 4 * max(0, len(os.sched_getaffinity(0)) - 2)) * 1024


def wait_closed(socks, timeout):
    """Seconds until the server has closed all of `socks`; fails after
    `timeout`."""
    started = time.monotonic()
    open_ = list(socks)
    while open_:
        assert time.monotonic() - started < timeout, f"{len(open_)} still open"
        gone = set(closed_now(open_))
        open_ = [s for i, s in enumerate(open_) if i not in gone]
        time.sleep(0.2)
    return time.monotonic() - started


# The review's case: 100 connections each sent 4 MiB-10 of a 4 MiB body and
# stopped, and the memory stayed taken. Bodies on their way count against 64
# MiB per address, so 16 are read and the rest refused (503) at their head;
# the 16 stop, and are closed once the next 64 KiB has not come within 10 s.
def test_unfinished_bodies_are_bounded_per_address_and_closed(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    with running(server), sockets() as held:
        assert served_from(server.port, "127.0.0.1")  # the first answer allocates
        rss_before = rss_kb(server.proc.pid)
        almost = b"a" * (BODY_LIMIT - 10)
        refused = []
        for _ in range(100):
            s = connect(server.port)
            held.append(s)
            try:
                s.sendall(TAKE_HEAD % BODY_LIMIT + almost)
            except (BrokenPipeError, ConnectionResetError):
                pass
        kept = BODIES_PER_ADDRESS // BODY_LIMIT
        waiting = list(held)
        started = time.monotonic()
        while len(waiting) > kept and time.monotonic() - started < 10:
            for s in select.select(waiting, [], [], 0.2)[0]:
                answer = read_answer(s)
                assert answer and answer[0] == 503
                assert json.loads(answer[1]) == {"message": "Service Unavailable"}
                refused.append(s)
                waiting.remove(s)
        assert not select.select(waiting, [], [], 0.5)[0], "more bodies refused"
        rss_during = rss_kb(server.proc.pid)
        print(f"RSS {rss_before} kB before, {rss_during} kB with {len(waiting)} unfinished"
              f" bodies held ({len(refused)} refused)")
        assert len(waiting) == kept
        assert rss_during - rss_before < BODIES_PER_ADDRESS // 1024 + GROWTH_SLACK_KB
        took = wait_closed(waiting, 25)
        print(f"closed {took:.1f} s after; RSS {rss_kb(server.proc.pid)} kB")
        assert served_from(server.port, "127.0.0.1")
    assert server.stdout().count("Request failed! HTTP status code: 503") == len(refused)


def server_side_memory(port):
    """{client port: bytes} the kernel holds for the server's side of each
    established connection: received and not yet read, plus queued and not
    yet taken by the client (ss from iproute2)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    found = re.findall(r":(\d+)\s+skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)", out)
    return {int(peer): int(r) + int(w) for peer, r, w in found}


# The review's case: 200 connections that pipeline requests and never read
# the answers pinned 760 MB of kernel memory (about 3.8 MB each) for over
# 30 s. The server lets about 1 MiB of a connection's answers wait untaken
# before its writes, and with them the reading of its requests, wait; and
# it closes a connection whose answer has not moved for 10 s.
def test_clients_that_read_nothing_hold_little_kernel_memory(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    requests = b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n" * 64
    with running(server), sockets() as held:
        for i in range(20):
            s = socket.socket()
            # The client's own buffer small: the figure is the server's side.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.bind((f"127.0.0.{2 + i % 4}", 0))
            s.connect(("127.0.0.1", server.port))
            s.setblocking(False)
            held.append(s)
        # Requests go on until every connection's answers have piled up and
        # stopped growing for a second (at most 20 s, for slow builds).
        peak = {}
        grew_at = started = time.monotonic()
        while ((time.monotonic() - grew_at < 1 or len(peak) < len(held))
               and time.monotonic() - started < 20):
            for s in held:
                with contextlib.suppress(BlockingIOError):
                    s.send(requests)
            time.sleep(0.05)
            for peer, size in server_side_memory(server.port).items():
                if size > peak.get(peer, 0) * 1.02:
                    grew_at = time.monotonic()
                peak[peer] = max(size, peak.get(peer, 0))
        sizes = sorted(peak.values())
        print(f"kernel memory of the server's side of each connection: "
              f"{sizes[0] // 1024} to {sizes[-1] // 1024} KiB")
        # The answers did pile up, and only to the bound.
        assert len(sizes) == len(held) and sizes[0] > 512 * 1024
        assert sizes[-1] < 2 * 1024 * 1024
        stopped = time.monotonic()
        while server_side_memory(server.port):
            assert time.monotonic() - stopped < 20, "not closed after its write stalled"
            time.sleep(0.2)
        print(f"all closed {time.monotonic() - stopped:.1f} s after the last request")
        assert served_from(server.port, "127.0.0.1")


# The review's case: 20,200 half-sent bodies filled the descriptor limit and
# shut new clients out for over 25 s, since a request on its way was never
# closed. Under a limit of 200, 100 stalled for over a second and then 100
# fresh ones: the relief closes the stalled ones, the longest stalled first,
# and a new client is served at once.
def test_half_sent_bodies_give_way_near_the_descriptor_limit(corvane_bin, tmp_path):
    server = Server(corvane_bin, str(tmp_path))
    add_keys(server, "logging", "  logLevel: 0\n")
    half = TAKE_HEAD % 1000 + b'{"hostname": '
    with running(server, preexec_fn=nofile(200, 200)), sockets() as held:
        for i in range(200):
            s = connect(server.port, f"127.0.0.{2 + i // 100}")
            held.append(s)
            s.sendall(half)
            time.sleep(0.003 if i < 100 else 0)  # stalled since distinct times
            if i == 99:
                time.sleep(1.5)
        started = time.monotonic()
        assert served_from(server.port, "127.0.0.1")
        took = time.monotonic() - started
        time.sleep(0.3)
        closed = closed_now(held)
        print(f"a new client served in {took:.2f} s; {len(closed)} stalled bodies closed")
        assert took < 5
        assert closed and max(closed) < 100, "a fresh body went before a stalled one"
        assert closed == list(range(len(closed))), "not the longest stalled first"
    # One warning for each time the count passed 90% (the closing of a batch
    # may end an episode before the next connections come).
    assert "WRN Open connections near the limit (180 of 200)" in server.stdout()
