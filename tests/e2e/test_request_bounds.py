"""Attacks on the request framing from one connection: a chunk-size line or a
trailer that never ends must not grow the server's memory, and a body whose
length the server cannot know must not be read as the next request."""
import select
import socket

import pytest

MIB = 1024 * 1024
# What one connection may add to the server's resident memory while it
# sends 64 MiB that the server must not keep.
RSS_BOUND_KIB = 16 * 1024


@pytest.fixture
def running(server):
    return server.start()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def attack(s, head, filler_total=64 * MIB):
    """Sends `head`, then 'a' bytes with no line end until the server answers
    or `filler_total` is sent. Returns (bytes sent, answer, RSS before and at
    its peak in KiB)."""
    s.request("GET", "/api/server/config")  # warm: the first answer allocates
    base = rss_kib(s.proc.pid)
    peak = base
    piece = b"a" * (64 * 1024)
    sent = 0
    answer = b""
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as sock:
        sock.sendall(head)
        while sent < filler_total:
            try:
                sock.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(piece)
            peak = max(peak, rss_kib(s.proc.pid))
            if select.select([sock], [], [], 0)[0]:
                answer = sock.recv(65536)
                break
        peak = max(peak, rss_kib(s.proc.pid))
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        answer += read_all(sock)
    return sent, answer, base, peak


CHUNKED = (b"POST /api/floating-licenses HTTP/1.1\r\nHost: e2e\r\n"
           b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")


@pytest.mark.parametrize("name,head", [
    ("chunk-size line", CHUNKED + b"1;"),
    ("trailer", CHUNKED + b"1\r\n{\r\n0\r\nX-Trailer: "),
])
def test_endless_chunk_line_or_trailer_is_refused_in_bounded_memory(running, name, head):
    sent, answer, base, peak = attack(running, head)
    growth = peak - base
    print(f"{name}: {sent // 1024} KiB sent before the answer, "
          f"RSS {base} KiB before, peak {peak} KiB")
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert b"\r\nConnection: close\r\n" in answer
    assert answer.count(b"HTTP/1.1 ") == 1
    assert sent < 64 * MIB, "the server read on instead of answering"
    assert growth < RSS_BOUND_KIB, f"RSS grew by {growth} KiB"
    # The server goes on serving.
    assert running.request("GET", "/api/server/config")[0] == 200


SMUGGLED = b"GET /api/server/config HTTP/1.1\r\nHost: e2e\r\n\r\n"


@pytest.mark.parametrize("coding", [
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding: chunked, identity\r\n",
    b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n",
    b"Content-Length: 2\r\nTransfer-Encoding: gzip\r\n",
])
def test_body_of_unknown_length_is_refused_and_not_read_as_a_request(running, coding):
    request = (b"POST /api/floating-licenses HTTP/1.1\r\nHost: e2e\r\n" + coding +
               b"\r\n" + SMUGGLED)
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as sock:
        sock.sendall(request)
        answer = read_all(sock)
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert b"\r\nConnection: close\r\n" in answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer


def test_chunked_as_the_last_coding_is_still_served(running):
    body = b'{"hostname": "pc1", "os": "Linux"}'
    request = (b"POST /api/floating-licenses HTTP/1.1\r\nHost: e2e\r\n"
               b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               + b"%x;ext=1\r\n" % len(body) + body + b"\r\n0\r\nX-Trailer: t\r\n\r\n"
               + SMUGGLED.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as sock:
        sock.sendall(request)
        answer = read_all(sock)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert answer.count(b"HTTP/1.1 200 ") == 2, answer
