"""The lease list's pages through the real server: the page answer beside
the plain list, searched, sorted and cut; the refusals; the admin check."""
import json

from server import Server

KEY = "apiKey=e2e-key"
INVALID = '{"code":"INVALID_LIST_REQUEST","message":"Invalid list request!"}'
LIST = "/api/floating-licenses"


def test_pages_beside_the_plain_list(tmp_path, corvane_bin):
    s = Server(corvane_bin, str(tmp_path)).start()
    try:
        for host in ("b-host", "A-Host", "c-other"):
            assert s.request("POST", LIST, {"hostname": host})[0] == 200
        status, _, body = s.request("GET", f"{LIST}?{KEY}")
        assert status == 200
        plain = {r["hostname"]: r for r in json.loads(body)}
        assert len(plain) == 3

        def page(query):
            status, headers, body = s.request("GET", f"{LIST}?{query}&{KEY}")
            assert status == 200, (query, body)
            assert headers["Content-Type"].startswith("application/json")
            return json.loads(body)

        got = page("limit=2&sort=hostname&order=desc")
        assert got == {"total": 3, "rows": [plain["c-other"], plain["b-host"]]}
        got = page("search=HOST&sort=hostname&offset=1")
        assert got == {"total": 2, "rows": [plain["b-host"]]}
        # Slot order, as the plain list; a pool that is not listed has none.
        assert page("offset=0")["rows"] == list(plain.values())
        assert page("pool=cad") == {"total": 0, "rows": []}

        for bad in ("limit=0", "limit=1001", "limit=", "offset=-1", "offset=x",
                    "sort=userHash", "order=up"):
            status, _, body = s.request("GET", f"{LIST}?{bad}&{KEY}")
            assert (status, body) == (400, INVALID), bad
        for query in ("", "?limit=5"):
            assert s.request("GET", LIST + query)[0] == 401, query
    finally:
        s.stop()
