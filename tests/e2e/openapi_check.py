"""Holds every answer the end-to-end tests receive to api/openapi.yaml: the
status must be one the document gives for the route, the content type one
of that status's media types, and a JSON body must match its schema. Each
(method, route, status) checked is recorded for the summary at the end."""
import json
import os
import re

import jsonschema
import yaml

DOCUMENT = os.path.join(os.path.dirname(__file__), "..", "..", "api", "openapi.yaml")
METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


class Drift(AssertionError):
    """An answer that the description does not allow."""


def _load():
    with open(DOCUMENT) as f:
        return yaml.safe_load(f)


_doc = _load()
# (method, route, status) of every answer checked in this run.
exercised = set()


def _pointer(ref):
    node = _doc
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def _inline(node):
    """The node with every local $ref replaced by what it names (the
    document has no recursive schema)."""
    if isinstance(node, dict):
        if "$ref" in node:
            return _inline(_pointer(node["$ref"]))
        return {k: _inline(v) for k, v in node.items()}
    if isinstance(node, list):
        return [_inline(v) for v in node]
    return node


def _route_pattern(route):
    return re.compile("^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(route)) + "$")


_routes = [(route, _route_pattern(route)) for route in _doc["paths"]]


def documented():
    """Every documented (method, route, status)."""
    pairs = set()
    for route, item in _doc["paths"].items():
        for method in METHODS:
            if method in item:
                for status in item[method]["responses"]:
                    pairs.add((method.upper(), route, int(status)))
    return pairs


def route_of(path):
    """The documented route a request path falls under, or None."""
    bare = path.split("?", 1)[0]
    for route, pattern in _routes:
        if pattern.match(bare):
            return route
    return None


def check(method, path, status, content_type, body):
    """Raises Drift when the answer to `method path` is not the documented
    one. Of paths the document does not name, only those under /api/ are
    held to it (they must be the unknown-path redirect: a route added there
    without its description fails); the dashboard's files and CORS
    preflights (answered by a filter on every path) are not checked."""
    if method == "OPTIONS":
        return
    route = route_of(path)
    if route is None:
        if path.startswith("/api/") and status != 301:
            raise Drift(f"{method} {path}: answered {status}, but the route is not described")
        return
    item = _doc["paths"][route]
    # HEAD answers what GET would, without a body.
    operation = item.get(method.lower()) or (item.get("get") if method == "HEAD" else None)
    if operation is None:
        raise Drift(f"{method} {route}: not a documented operation (answered {status})")
    responses = operation["responses"]
    if str(status) not in responses:
        raise Drift(f"{method} {route}: status {status} is not documented "
                    f"(documented: {', '.join(responses)}); body: {body[:200]}")
    exercised.add((method, route, status))
    response = _inline(responses[str(status)])
    content = response.get("content")
    if method == "HEAD" or not content:
        if body and method != "HEAD" and status != 301:
            raise Drift(f"{method} {route} {status}: a body where none is documented")
        return
    media = (content_type or "").split(";", 1)[0].strip().lower()
    if media not in content:
        raise Drift(f"{method} {route} {status}: content type {content_type!r}, "
                    f"documented: {', '.join(content)}")
    schema = content[media].get("schema", {})
    if schema.get("type") == "string":
        return
    try:
        value = json.loads(body)
    except ValueError as e:
        raise Drift(f"{method} {route} {status}: body is not JSON ({e}): {body[:200]}")
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(value),
                    key=lambda e: list(e.absolute_path))
    if errors:
        first = errors[0]
        where = "/".join(str(p) for p in first.absolute_path)
        raise Drift(f"{method} {route} {status}: body does not match the description "
                    f"at '{where}': {first.message}")
