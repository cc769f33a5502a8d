"""The dashboard's files compressed at build time: a request that takes gzip
or brotli gets that form with Content-Encoding and Vary, and its bytes
decompress to exactly the plain answer; a request without Accept-Encoding
gets the plain answer with none of those headers. A load of the pages
transfers under 250 kB when the browser takes brotli or gzip."""
import gzip
import http.client
import re

import brotli
import pytest

# What a browser loads for the dashboard page: the page, what it names, and
# the fonts its style sheet names in woff2 (the form every supported browser
# takes).
PAGES = ["/index.html", "/login.html", "/config.js", "/dashboard.js", "/dashboard.css",
         "/favicon.ico", "/site.webmanifest"]
DECODE = {"gzip": gzip.decompress, "br": brotli.decompress}


def get(server, path, accept=None):
    """(status, headers with lower-case names, body bytes); without `accept`
    no Accept-Encoding header at all (http.client sends one unless told)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.putrequest("GET", path, skip_accept_encoding=True)
    if accept is not None:
        conn.putheader("Accept-Encoding", accept)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    headers = {k.lower(): v for k, v in resp.getheaders()}
    conn.close()
    return resp.status, headers, body


@pytest.fixture
def started(server):
    server.start()
    yield server
    server.stop()


def test_compressed_forms_decompress_to_the_plain_answer(started):
    for path in PAGES:
        status, plain_headers, plain = get(started, path)
        assert status == 200, path
        for name in ("content-encoding", "vary", "cache-control"):
            assert name not in plain_headers, (path, name)
        assert int(plain_headers["content-length"]) == len(plain)
        for accept, want in (("gzip", "gzip"), ("br", "br"), ("gzip, deflate, br", "br"),
                             ("br;q=0, gzip", "gzip")):
            status, headers, body = get(started, path, accept)
            assert status == 200, (path, accept)
            assert headers.get("content-encoding") == want, (path, accept)
            assert headers.get("vary") == "Accept-Encoding", (path, accept)
            assert "cache-control" not in headers
            assert headers["content-type"] == plain_headers["content-type"]
            assert int(headers["content-length"]) == len(body) < len(plain)
            assert DECODE[want](body) == plain, (path, accept)
        # Asking for nothing it has is the plain answer, exactly.
        status, headers, body = get(started, path, "identity")
        assert body == plain and "content-encoding" not in headers and "vary" not in headers


def test_fonts_are_sent_as_they_are(started):
    _, _, css = get(started, "/dashboard.css")
    fonts = sorted(set(re.findall(rb"\./([\w.-]+\.woff2)", css)))
    assert fonts, "the style sheet names its fonts"
    for font in fonts:
        status, headers, body = get(started, "/" + font.decode(), "gzip, deflate, br")
        assert status == 200 and "content-encoding" not in headers and body[:4] == b"wOF2"


def test_a_load_transfers_under_250_kB(started):
    _, _, css = get(started, "/dashboard.css")
    fonts = ["/" + f.decode() for f in sorted(set(re.findall(rb"\./([\w.-]+\.woff2)", css)))]
    for accept in ("br", "gzip"):
        total = sum(len(get(started, path, accept)[2]) for path in PAGES + fonts
                    if path != "/login.html")
        assert total < 250_000, (accept, total)
