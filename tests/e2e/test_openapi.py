"""The API description as the server serves it, the harness's check of
every answer against it, and the answers that no other test asks for."""
import json
import re
import signal

import pytest
import yaml

import openapi_check
from server import Server, take


@pytest.fixture
def served(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra=(
        "  admins:\n    - username: admin\n      password: s3cret\n"
        "monitoring:\n  metrics: true\n")).start()
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop(signal.SIGKILL)


def test_the_served_description_is_the_source(served):
    status, headers, body = served.request("GET", "/api/openapi.json")
    assert status == 200 and headers["Content-Type"] == "application/json"
    with open(openapi_check.DOCUMENT) as f:
        assert json.loads(body) == yaml.safe_load(f)


def test_the_reference_page_loads_nothing_from_outside(served):
    status, headers, body = served.request("GET", "/api-docs.html")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "/api/floating-licenses/{id}" in body and "corvane_build_info" in body
    outside = re.findall(r"<(?:script|link|img)[^>]+(?:src|href)=[\"']?(?:https?:)?//", body)
    assert outside == []


def test_every_route_answers_as_described(served):
    """The routes and statuses the other tests leave out."""
    status, _, body = served.request("POST", "/api/login",
                                     {"username": "admin", "password": "s3cret"},
                                     {"Content-Type": "application/json"})
    assert status == 200
    bearer = {"Authorization": "Bearer " + json.loads(body)["accessToken"]}
    lease = take(served, "ws-0142")
    for method, path, headers, expected in [
        ("GET", f"/api/floating-licenses/{lease}", bearer, 200),
        ("GET", f"/api/floating-licenses/{lease}", {}, 401),
        ("GET", "/api/floating-licenses/no-such-id", bearer, 404),
        ("GET", "/api/server/stats", bearer, 200),
        ("GET", "/api/server/stats", {}, 401),
        ("GET", "/api/server/pools", {}, 401),
        ("GET", "/api/usage", {}, 401),
        ("GET", "/api/events", {}, 401),
        ("GET", "/api/floating-licenses", {}, 401),
        ("POST", "/api/server/reload", {}, 401),
        ("GET", "/api/server/config", {}, 200),
    ]:
        status, _, body = served.request(method, path, headers=headers)
        assert status == expected, (method, path, body)
    # A reload of the same file, then of a file that is not YAML (kept out).
    good = open(served.config).read()
    assert served.request("POST", "/api/server/reload", headers=bearer)[0] == 200
    with open(served.config, "w") as f:
        f.write("server: [\n")
    status, _, body = served.request("POST", "/api/server/reload", headers=bearer)
    assert status == 400 and json.loads(body)["code"] == "INVALID_CONFIG", body
    with open(served.config, "w") as f:
        f.write(good)
    for body, expected in [({}, 200), ("[1", 400)]:
        assert served.request("PATCH", f"/api/floating-licenses/{lease}", body)[0] == expected
    assert served.request("PATCH", "/api/floating-licenses/no-such-id", {})[0] == 404
    big = json.dumps({"hostname": "x" * (5 * 1024 * 1024)})
    for method, path in [("POST", "/api/floating-licenses"),
                         ("PUT", f"/api/floating-licenses/{lease}"),
                         ("PATCH", f"/api/floating-licenses/{lease}")]:
        assert served.request(method, path, big)[0] == 413


def test_a_blocked_address_is_refused_on_every_route(corvane_bin, tmp_path):
    s = Server(corvane_bin, str(tmp_path), extra="monitoring:\n  metrics: true\n")
    with open(s.config) as f:
        text = f.read()
    # Blocked on every route but the sign-in, which meets the proxy filter.
    with open(s.config, "w") as f:
        f.write(text.replace("server:\n", "server:\n  blockedIps:\n    - 127.0.0.1\n", 1)
                + "proxy:\n  trustedProxies:\n    - 10.9.9.9\n")
    s.start()
    try:
        routes = openapi_check.documented()
        for method, route in sorted({(m, r) for m, r, _ in routes}):
            path = route.replace("{id}", "some-id")
            status, _, body = s.request(method, path, {} if method != "GET" else None)
            assert status == 403, (method, path, body)
    finally:
        s.stop()


@pytest.mark.parametrize("status,content_type,body,fault", [
    (200, "application/json", '{"leaseDuration":60}', "'maxOfflineLeaseDuration' is a required"),
    (200, "application/json", '{"leaseDuration":"60","maxOfflineLeaseDuration":30}',
     "is not of type 'integer'"),
    (200, "application/json",
     '{"leaseDuration":60,"maxOfflineLeaseDuration":30,"extra":1}', "Additional properties"),
    (200, "text/plain", '{"leaseDuration":60,"maxOfflineLeaseDuration":30}', "content type"),
    (418, "application/json", '{"message":"teapot"}', "status 418 is not documented"),
    (200, "application/json", "{", "not JSON"),
])
def test_an_answer_that_drifts_fails(status, content_type, body, fault):
    with pytest.raises(openapi_check.Drift, match=fault):
        openapi_check.check("GET", "/api/server/config", status, content_type, body)


def test_an_undescribed_api_route_fails():
    with pytest.raises(openapi_check.Drift, match="not described"):
        openapi_check.check("GET", "/api/audit?limit=5", 200, "application/json", "[]")
    # What every unknown path answers.
    openapi_check.check("GET", "/api/audit", 301, None, "")


def test_an_answer_as_described_passes():
    openapi_check.check("GET", "/api/server/config", 200, "application/json",
                        '{"leaseDuration":60,"maxOfflineLeaseDuration":30}')
    openapi_check.check("GET", "/api/server/health", 503, "application/json",
                        '{"status":"standby","version":"4.16.1"}')
