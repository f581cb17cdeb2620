"""A fake backend speaking quorvane's own query protocol (POST /query, GET /health).

Requests are checked against the protocol: POST /query with Content-Type application/json and a
compact JSON object whose keys are "query", "top_k" and then, only when set, "priority",
"upstream_id" and "upstream_type" in that order; GET /health without a body. Anything else
is answered 400 with the reason and counted, so a request fault of the adapter shows up in
every test that goes through this backend.

Run as a script it serves on 127.0.0.1 and prints its port on the first line of stdout.
Imported, `OwnBackend` starts it in a subprocess and scripts it over its control routes:

  POST /_control {"mode": "ok"|"fail"|"garbage"|"list"|"wrapper"|"bulk", "status": 503, "delay_ms": 0,
                  "hold": true | ["query text", ...], "bulk_results": 10, "bulk_bytes": 20000,
                  "bulk_metadata": false, "bulk_kept_every": 0, "lengths": ["{sent}", "{answer}"],
                  "tail": "..."}
                   (a "hold" list holds only queries for those texts; "bulk": top_k results, at most
                   bulk_results, each with bulk_bytes of content made from the query, so every text gets
                   answers of its own of a chosen size; with bulk_metadata each also carries metadata
                   naming its query and rank; with bulk_kept_every n, every n-th result from the first on
                   starts with the word "kept", which a scope of that word keeps; "lengths" gives the
                   Content-Length lines of /query answers in place of the true one, "{answer}" standing
                   for the answer's length and "{sent}" for that with the "tail" sent after it)
  POST /_release   lets every held request go
  GET  /_stats     {"requests": n, "held": n, "queries": [...], "refused": [reason, ...]}
  POST /_reset     back to "ok", counters to 0
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CORPUS = [
    {"id": "doc-rust", "content": "Rust ownership and borrowing explained", "metadata": {"topic": "rust", "b": 2, "a": 1},
     "upstream_id": "corpus"},
    {"id": "doc-python", "content": "Python asyncio event loop basics", "metadata": {"topic": "python"}},
    {"id": "doc-cache", "content": "Caching search results for AI agents", "metadata": None, "upstream_id": "corpus"},
    {"id": "doc-vector", "content": "Vector databases and semantic search", "metadata": {"topic": "vectors"}},
    {"id": "doc-fusion", "content": "Reciprocal rank fusion merges ranked search lists"},
]


def score(query, text):
    q = {w for w in query.lower().split() if w}
    d = set(text.lower().split())
    return len(q & d) / len(q) if q else 0.0


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.gate = threading.Event()
        self.gate.set()
        self.reset()

    def reset(self):
        with self.lock:
            self.mode, self.status, self.delay_ms = "ok", 503, 0
            self.hold_only = None  # the texts held, or None for all while the gate is shut
            self.bulk_results, self.bulk_bytes, self.bulk_metadata = 10, 20000, False
            self.bulk_kept_every = 0
            self.lengths, self.tail = None, ""
            self.requests, self.held, self.queries, self.refused = 0, 0, [], []
        self.gate.set()


STATE = State()


REQUIRED_KEYS = ("query", "top_k")
OPTIONAL_KEYS = ("priority", "upstream_id", "upstream_type")


def protocol_fault(body, content_type):
    """Why a /query body breaks the protocol, or None when it keeps it."""
    if (content_type or "").split(";")[0].strip().lower() != "application/json":
        return f"content type {content_type!r}"
    try:
        text = body.decode("utf-8")
        req = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except (UnicodeDecodeError, ValueError):
        return "body is not JSON"
    if not isinstance(req, list) or not all(isinstance(p, tuple) for p in req):
        return "body is not a JSON object"
    keys = [k for k, _ in req]
    allowed = list(REQUIRED_KEYS) + [k for k in OPTIONAL_KEYS if k in keys]
    if keys != allowed:
        return f"keys {keys}"
    fields = dict(req)
    if not isinstance(fields["query"], str):
        return "query is not a string"
    top_k = fields["top_k"]
    if top_k is not None and (type(top_k) is not int or top_k < 0):
        return "top_k is neither null nor a non-negative integer"
    if "priority" in fields and (type(fields["priority"]) is not int or not 0 <= fields["priority"] <= 255):
        return "priority is not an integer from 0 to 255"
    for k in ("upstream_id", "upstream_type"):
        if k in fields and not isinstance(fields[k], str):
            return f"{k} is not a string"
    if text != json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False):
        return "body is not compact JSON"
    return None


class QuietHandler(BaseHTTPRequestHandler):
    """Keep-alive HTTP/1.1, no logging, no Nagle delay; `_body()` reads the request body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Head and body go out in two writes; without this Nagle holds the body for a delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""


class Handler(QuietHandler):
    def _send(self, status, body, ctype="application/json", lengths=None, tail=""):
        data = body.encode() if isinstance(body, str) else body
        tail = tail.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for length in lengths or ["{answer}"]:
            self.send_header("Content-Length", length.format(answer=len(data), sent=len(data) + len(tail)))
        self.end_headers()
        self.wfile.write(data + tail)

    def _refuse(self, reason):
        with STATE.lock:
            STATE.refused.append(reason)
        return self._send(400, "request breaks the query protocol: " + reason, "text/plain")

    def do_GET(self):
        if self.path == "/health":
            if self._body():
                return self._refuse("health probe with a body")
            return self._send(200, "{}")
        if self.path == "/query":
            return self._refuse("GET /query")
        if self.path == "/_stats":
            with STATE.lock:
                return self._send(200, json.dumps({"requests": STATE.requests, "held": STATE.held,
                                                   "queries": STATE.queries, "refused": STATE.refused}))
        self._send(404, "{}")

    def do_POST(self):
        body = self._body()
        if self.path == "/_control":
            cmd = json.loads(body or b"{}")
            with STATE.lock:
                STATE.mode = cmd.get("mode", STATE.mode)
                STATE.status = cmd.get("status", STATE.status)
                STATE.delay_ms = cmd.get("delay_ms", STATE.delay_ms)
                STATE.bulk_results = cmd.get("bulk_results", STATE.bulk_results)
                STATE.bulk_bytes = cmd.get("bulk_bytes", STATE.bulk_bytes)
                STATE.bulk_metadata = cmd.get("bulk_metadata", STATE.bulk_metadata)
                STATE.bulk_kept_every = cmd.get("bulk_kept_every", STATE.bulk_kept_every)
                STATE.lengths = cmd.get("lengths", STATE.lengths)
                STATE.tail = cmd.get("tail", STATE.tail)
            if cmd.get("hold"):
                with STATE.lock:
                    STATE.hold_only = set(cmd["hold"]) if isinstance(cmd["hold"], list) else None
                STATE.gate.clear()
            return self._send(200, "{}")
        if self.path == "/_release":
            STATE.gate.set()
            return self._send(200, "{}")
        if self.path == "/_reset":
            STATE.reset()
            return self._send(200, "{}")
        if self.path == "/health":
            return self._refuse("POST /health")
        if self.path != "/query":
            return self._send(404, "{}")
        fault = protocol_fault(body, self.headers.get("Content-Type"))
        if fault:
            return self._refuse(fault)
        req = json.loads(body)
        with STATE.lock:
            STATE.requests += 1
            STATE.queries.append(req.get("query"))
            STATE.held += 1
            wait = not STATE.gate.is_set() and (STATE.hold_only is None or req.get("query") in STATE.hold_only)
            mode, status, delay = STATE.mode, STATE.status, STATE.delay_ms
            bulk_results, bulk_bytes, bulk_metadata = STATE.bulk_results, STATE.bulk_bytes, STATE.bulk_metadata
            kept_every = STATE.bulk_kept_every
            lengths, tail = STATE.lengths, STATE.tail

        def send(status, body, ctype="application/json"):
            return self._send(status, body, ctype, lengths, tail)

        if wait:
            STATE.gate.wait(60)  # a test that never releases must not leave this thread behind forever
        if delay:
            time.sleep(delay / 1000)
        with STATE.lock:
            STATE.held -= 1
        if mode == "fail":
            return send(status, "backend unavailable", "text/plain")
        if mode == "garbage":
            return send(200, "<html>not json</html>", "text/html")
        top_k = req.get("top_k") or 10
        if mode == "bulk":
            seed = (req.get("query", "") + " ").encode() or b" "
            hits = [{"id": f"bulk-{i}", "score": 1.0 / (i + 1),
                     "content": (seed * (bulk_bytes // len(seed) + 1))[:bulk_bytes].decode("utf-8", "ignore")}
                    for i in range(min(top_k, bulk_results))]
            if kept_every:
                for i, h in enumerate(hits):
                    if i % kept_every == 0:
                        h["content"] = "kept " + h["content"]
            if bulk_metadata:
                for i, h in enumerate(hits):
                    h["metadata"] = {"query": req.get("query", ""), "rank": i}
            return send(200, json.dumps({"results": hits}))
        ranked = sorted(((score(req.get("query", ""), d["content"]), i, d) for i, d in enumerate(CORPUS)),
                        key=lambda t: (-t[0], t[1]))
        hits = [dict(d, score=s) for s, _, d in ranked if s > 0][:top_k]
        for h in hits:
            if h.get("metadata") is None:
                h.pop("metadata", None)
        if mode == "list":
            return send(200, json.dumps(hits))
        if mode == "wrapper":
            return send(200, json.dumps({"results": hits}))
        return send(200, json.dumps({"results": hits, "cache_status": "miss", "took_ms": 1,
                                           "generated_at": int(time.time() * 1000)}))


class FakeProcess:
    """A fake server script run in a subprocess, which prints its port first; use as a context manager."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, script, *map(str, args)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        return self.stats()["requests"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class OwnBackend(FakeProcess):
    """The fake own-protocol backend in a subprocess."""

    def __init__(self, port=0):
        super().__init__(os.path.abspath(__file__), port)

    @classmethod
    def at(cls, url):
        """Scripts the backend another process started and serves at `url`."""
        backend = cls.__new__(cls)
        backend.proc, backend.url = None, url
        return backend

    def _post(self, path, payload=None):
        data = json.dumps(payload or {}).encode()
        req = urllib.request.Request(self.url + path, data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def script(self, **cmd):
        self._post("/_control", cmd)

    def release(self):
        self._post("/_release")

    def reset(self):
        self._post("/_reset")

    def stats(self):
        with urllib.request.urlopen(self.url + "/_stats", timeout=10) as r:
            return json.loads(r.read())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # bursts of a thousand clients in the benchmark

    def handle_error(self, request, client_address):
        pass  # clients that hang up early (an exiting interpreter) are expected


def main():
    server = Server(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
