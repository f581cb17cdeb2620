"""The observability server of an engine: every route's answer on a fresh engine and after a
scripted history against the fake own-protocol backend, the router's conventions over HTTP/1.1
and cleartext HTTP/2, secrets kept out of every answer."""
import asyncio
import http.client
import json
import socket
import subprocess
import time

import httpx
import pytest

from conftest import eventually
from obs_http import engine_with_dashboard, get, request, run
from quorvane import Engine

HIT, MISS, STALE, FROZEN = 1, 2, 3, 4

JSON_ROUTES = ["/health", "/ready", "/pool", "/peer/status", "/debug/runtime", "/stats", "/stats/queries", "/metrics",
               "/audit", "/circuit", "/queue", "/clients", "/cache/integrity", "/cache/upstreams", "/cache/entries",
               "/contexts", "/contexts/current", "/contexts/global/stats"]
ALL_ROUTES = JSON_ROUTES + ["/metrics/prometheus", "/debug/runtime/dump", "/dashboard", "/dashboard/app.js"]

HEALTH_KEYS = ["status", "uptime_secs", "cache_entries", "upstream_configured", "upstream_healthy", "pool_health",
               "drift_alert", "error_rate", "degradation_level"]
SNAPSHOT_KEYS = ["requests_total", "cache_hits", "cache_misses", "miss_not_in_cache", "miss_expired",
                 "miss_upstream_error", "miss_circuit_open", "cache_stale", "cache_frozen", "cache_hit_rate",
                 "coalesced_requests", "upstream_requests", "upstream_failures", "upstream_error_rate",
                 "validation_errors", "latency_avg_ms", "latency_max_ms", "latency_min_ms", "refresh_operations",
                 "evictions", "drift_alerts", "drift_none", "drift_minor", "drift_moderate", "drift_significant",
                 "drift_major", "integrity_failures", "schema_changes", "cascade_success", "cascade_exhausted",
                 "cascade_timeout", "cascade_avg_depth", "warmup_requests", "warmup_entries"]
FLOAT_SNAPSHOT_KEYS = {"cache_hit_rate", "upstream_error_rate", "latency_avg_ms", "latency_max_ms", "latency_min_ms",
                       "cascade_avg_depth"}


# ---------------------------------------------------------------------------------------------
# A fresh engine without upstreams: exact answers.

FRESH_EXACT = [
    ("/pool", 200, '{"pool_configured":false,"stats":null,"upstreams":[],"strategy":null}'),
    ("/peer/status", 200, '{"enabled":false}'),
    ("/queue", 200,
     '{"total":0,"max_size":1000,"by_priority":{"low":0,"normal":0,"high":0,"critical":0},"utilization":0.0}'),
    ("/audit", 200, '{"total_logged":0,"entries_in_buffer":0,"success_rate":0.0,"cache_hit_rate":0.0,'
                    '"avg_latency_ms":0,"recent_entries":[]}'),
    ("/circuit", 200, '{"state":"closed","failure_count":0,"times_opened":0,"times_tripped":0}'),
    ("/clients", 200, '{"active_requests":0,"total_completed":0,"total_rejected":0,"clients":[]}'),
    ("/stats/queries", 200, '{"total_queries_tracked":0,"total_requests":0,"total_hits":0,"hit_rate":0.0,'
                            '"avg_latency_ms":0.0,"hot_queries":[]}'),
    ("/cache/entries", 200, '{"total":0,"entries":[]}'),
    ("/cache/upstreams", 200, "{}"),
    ("/cache/integrity", 200, '{"total":0,"valid":0,"invalid":0,"missing_hash":0}'),
    ("/contexts/global/stats", 200, '{"context":"global","hit_rate":0.0,"hits":0,"misses":0,"queries":0}'),
    ("/contexts/nosuch/stats", 404, '{"error":"Context \'nosuch\' not found"}'),
    ("/ready", 503, '{"ready":false,"cache_populated":false,"upstream_reachable":null,"pool_healthy_count":null,'
                    '"reason":"No upstream and cache is empty"}'),
]


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    path = tmp_path_factory.mktemp("fresh") / "engine.toml"
    path.write_text("[proxy]\n")
    engine = engine_with_dashboard(str(path))
    yield engine.dashboard_addr()
    engine.close()


@pytest.mark.parametrize("path,status,body", FRESH_EXACT, ids=[r[0] + str(r[1]) for r in FRESH_EXACT])
def test_fresh_engine_exact_answers(fresh, path, status, body):
    r = get(fresh, path)
    assert (r.status, r.body.decode()) == (status, body)
    assert r.headers["content-type"] == "application/json"


def test_fresh_engine_health_metrics_stats_and_contexts(fresh):
    h = get(fresh, "/health")
    assert h.keys() == HEALTH_KEYS
    assert {k: v for k, v in h.json().items() if k != "uptime_secs"} == {
        "status": "ok", "cache_entries": 0, "upstream_configured": False, "upstream_healthy": None,
        "pool_health": None, "drift_alert": False, "error_rate": 0.0, "degradation_level": "full"}

    m = get(fresh, "/metrics")
    assert m.keys() == ["proxy", "latency_percentiles", "adaptive_timeout", "retry"]
    assert m.keys("proxy") == SNAPSHOT_KEYS
    proxy = m.json()["proxy"]
    assert all(isinstance(proxy[k], float) == (k in FLOAT_SNAPSHOT_KEYS) for k in SNAPSHOT_KEYS)
    assert b'"latency_percentiles":{"sample_count":0,"p50_ms":0.0,"p95_ms":0.0,"p99_ms":0.0}' in m.body
    assert m.json()["adaptive_timeout"] == {
        "sample_count": 0, "min_latency_ms": 0.0, "max_latency_ms": 0.0, "avg_latency_ms": 0.0, "p50_latency_ms": 0.0,
        "p95_latency_ms": 0.0, "p99_latency_ms": 0.0, "current_timeout_ms": 5000.0}
    assert m.keys("retry") == ["max_retries", "initial_delay_ms", "max_delay_ms"]

    s = get(fresh, "/stats")
    assert s.keys() == ["uptime_secs", "cache", "miss_reasons", "upstream", "coalescer", "refresh_worker", "contexts"]
    stats = s.json()
    assert stats["cache"] == {"total": 0, "fresh": 0, "stale": 0, "expired": 0, "max_entries": 10000}
    assert stats["upstream"] is None and stats["refresh_worker"] is None
    assert {c["id"] for c in stats["contexts"]} == {"default", "global"}
    assert all(c["hit_rate"] == 0.0 for c in stats["contexts"])

    c = get(fresh, "/contexts")
    assert c.keys() == ["contexts", "current"] and c.json()["current"] == "global"
    assert c.keys("contexts", 0) == ["id", "upstream_url", "collection", "description", "query_mode", "upstream_type",
                                     "created_at", "last_accessed", "entry_count"]
    for ctx in c.json()["contexts"]:
        assert ctx["last_accessed"] == ctx["created_at"] and ctx["query_mode"] == ctx["upstream_type"] == "Unknown"

    cur = get(fresh, "/contexts/current")
    assert cur.keys() == ["context", "stats"]
    assert cur.keys("context") == sorted(cur.keys("context"))
    assert cur.json()["context"]["id"] == "global"
    assert cur.json()["stats"] == {"hits": 0, "misses": 0, "queries": 0}


def test_runtime_routes_by_construction_road(config):
    plain = engine_with_dashboard(config())
    r = get(plain.dashboard_addr(), "/debug/runtime")
    assert r.status == 503 and list(r.json()) == ["error"]
    plain.close()

    async def created():
        e = await Engine.create(config(), dashboard_listen="127.0.0.1:0")
        # The server runs on the process-wide runtime: ask from a thread, not this loop.
        return e, await asyncio.to_thread(get, e.dashboard_addr(), "/debug/runtime")

    engine, r = run(created())
    assert r.status == 200
    assert r.keys() == sorted(r.keys()) == ["dropped_events_note", "global_queue_depth", "num_alive_tasks",
                                            "num_workers", "schema_version", "worker_total_busy_duration_ns"]
    assert r.json()["schema_version"] == 1 and r.json()["num_workers"] >= 1
    dump = get(engine.dashboard_addr(), "/debug/runtime/dump")
    assert dump.status == 503 and dump.headers["content-type"] == "text/plain; charset=utf-8"
    assert dump.body.endswith(b"\n") and dump.body.count(b"\n") == 1
    engine.close()


# ---------------------------------------------------------------------------------------------
# Router conventions.

CONVENTIONS = [
    # method, path, status, body (None: not checked), extra header checks
    ("GET", "/stats/", 404, b"", {}),
    ("GET", "/nothing/here", 404, b"", {}),
    ("GET", "/contexts//stats", 404, b"", {}),
    ("POST", "/health", 405, b"", {"allow": "GET,HEAD"}),
    ("DELETE", "/contexts/global/stats", 405, b"", {"allow": "GET,HEAD"}),
    ("GET", "/contexts/%FF/stats", 400, b"Invalid URL: Invalid UTF-8 in `id`", {}),
    ("GET", "/contexts/a%20b/stats", 404, b'{"error":"Context \'a b\' not found"}', {}),
    ("GET", "/contexts/%22%3Cb%3E/stats", 404, b'{"error":"Context \'\\"<b>\' not found"}', {}),
    ("GET", "/health?verbose=1", 200, None, {"content-type": "application/json"}),
]


@pytest.mark.parametrize("method,path,status,body,headers", CONVENTIONS, ids=[c[0] + c[1] for c in CONVENTIONS])
def test_router_conventions(fresh, method, path, status, body, headers):
    r = request(fresh, path, method=method)
    assert r.status == status
    if body is not None:
        assert r.body == body
    for k, v in headers.items():
        assert r.headers[k] == v
    if body == b"":
        assert "content-type" not in r.headers


@pytest.mark.parametrize("path", ["/metrics", "/metrics/prometheus", "/dashboard/style.css", "/ready"])
def test_head_answers_get_headers_without_body(fresh, path):
    g, h = get(fresh, path), request(fresh, path, method="HEAD")
    assert (h.status, h.body) == (g.status, b"")
    assert h.headers["content-type"] == g.headers["content-type"]
    assert int(h.headers["content-length"]) == len(g.body) or path == "/metrics"  # /metrics moves between calls


def test_keep_alive_serves_many_requests_on_one_connection(fresh):
    import http.client
    host, port = fresh.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    for path in ALL_ROUTES:
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        assert r.status in (200, 503), path
    conn.close()


def test_hostile_requests_are_refused_and_the_server_keeps_serving(fresh):
    host, port = fresh.rsplit(":", 1)
    # Header block beyond the limit.
    big = request(fresh, "/health", headers={"X-Big": "a" * 20000})
    assert big.status == 431
    # Body beyond the limit.
    body = request(fresh, "/health", method="GET", body=b"x" * 300000)
    assert body.status == 413
    # Garbage instead of a request line.
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"\x00\x01garbage\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 400")
    assert get(fresh, "/health").status == 200


def test_connection_limit_closes_connections_beyond_it(config):
    engine = engine_with_dashboard(config(upstream=False))
    host, port = engine.dashboard_addr().rsplit(":", 1)
    # 64 places per client address: four addresses fill all 256.
    held = [socket.create_connection((host, int(port)), timeout=10, source_address=(f"127.0.0.{1 + i // 64}", 0))
            for i in range(256)]
    try:
        # Accepted in the order they came, after the 256.
        extra = socket.create_connection((host, int(port)), timeout=10, source_address=("127.0.0.5", 0))
        extra.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            assert extra.recv(100) == b""  # closed without an answer
        except ConnectionResetError:
            pass
        extra.close()
    finally:
        for s in held:
            s.close()
    # The places come back as the server sees the connections go; until then a client may still
    # be refused, or reset.
    deadline = time.monotonic() + 10
    while True:
        try:
            if get(engine.dashboard_addr(), "/health").status == 200:
                break
        except (OSError, http.client.HTTPException):
            pass
        assert time.monotonic() < deadline, "the places never came back"
        time.sleep(0.05)
    engine.close()


def test_close_finishes_the_request_in_progress_and_refuses_new_ones(config):
    engine = engine_with_dashboard(config(upstream=False))
    host, port = engine.dashboard_addr().rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # the request is not complete yet
    time.sleep(0.1)
    engine.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=5)
    s.close()


def test_dashboard_listener_failure_is_reported_at_start(config):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    with pytest.raises(RuntimeError, match="dashboard listen"):
        Engine(config(), dashboard_listen="127.0.0.1:%d" % taken.getsockname()[1])
    taken.close()


# ---------------------------------------------------------------------------------------------
# A scripted history: miss, hit, eleven hot queries, a coalesced burst, two contexts, stale,
# frozen, the breaker open and then half-open.

HOT = [f"hot query {i}" for i in range(11)]


def proxy_metrics(addr):
    return get(addr, "/metrics").json()["proxy"]


def freshness_of(addr, key_text):
    entries = get(addr, "/cache/entries").json()["entries"]
    return next((e["freshness"] for e in entries if e["query_text"] == key_text), None)


@pytest.fixture(scope="module")
def history(tmp_path_factory, backend_server):
    backend = backend_server
    backend.reset()
    path = tmp_path_factory.mktemp("history") / "engine.toml"
    path.write_text(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n'
                    "[proxy.circuit_breaker]\nfailure_threshold = 2\nopen_duration_secs = 1\n")
    # Windows of one second: the per-key jitter adds whole seconds only, so none here, and the
    # freshness the cache routes show is the one the road serves by.
    engine = engine_with_dashboard(str(path), ttl=1, stale_ttl=1)
    addr = engine.dashboard_addr()
    seen = {}

    async def ask(path):
        # From a thread: the server must not wait for this loop.
        return await asyncio.to_thread(get, addr, path)

    async def script():
        for i, q in enumerate(HOT):
            for _ in range(20 - i):
                await engine.query(q)
        # Eight identical misses while the backend holds the first: one leader, seven followers
        # registered on its flight before the backend lets it go.
        backend.script(hold=True)
        coalesced_before = (await ask("/metrics")).json()["proxy"]["coalesced_requests"]
        burst = [asyncio.ensure_future(engine.query("coalesce me")) for _ in range(8)]
        await eventually(lambda: backend.stats()["held"] >= 1, "the leader's request at the backend")
        await eventually(lambda: proxy_metrics(addr)["coalesced_requests"] - coalesced_before == 7,
                         "seven followers on the leader's flight")
        seen["clients_during_burst"] = await ask("/clients")
        seen["stats_during_burst"] = await ask("/stats")
        seen["held_during_burst"] = backend.stats()["held"]
        backend.release()
        seen["burst"] = [a.cache_status for a in await asyncio.gather(*burst)]
        seen["burst_requests"] = backend.stats()["queries"].count("coalesce me")
        backend.script(hold=False)
        await engine.query("python asyncio", context="second")
        await engine.query("python asyncio", context="second")
        seen["first"] = [(await engine.query("rust ownership")).cache_status for _ in range(2)]
        key = "ctx:global:rust ownership"
        await eventually(lambda: freshness_of(addr, key) != "fresh", "the entry past its fresh window")
        seen["stale_graded"] = freshness_of(addr, key)
        seen["stale"] = (await engine.query("rust ownership")).cache_status
        await eventually(lambda: freshness_of(addr, key) == "expired", "the entry past its stale window")
        backend.script(mode="fail", status=500)
        seen["frozen"] = (await engine.query("rust ownership")).cache_status
        with pytest.raises(RuntimeError):
            await engine.query("never cached")
        with pytest.raises(RuntimeError):
            await engine.query("never cached either")
        seen["circuit_open"] = await ask("/circuit")
        seen["prom_open"] = await ask("/metrics/prometheus")

    run(script())
    yield engine, addr, seen, backend
    backend.reset()
    engine.close()


def test_history_serving_states(history):
    _, _, seen, _ = history
    assert seen["first"] == [MISS, HIT]
    assert seen["stale_graded"] == "stale"
    assert (seen["stale"], seen["frozen"]) == (STALE, FROZEN)


def test_history_burst_is_coalesced_into_one_backend_request(history):
    _, _, seen, _ = history
    # The followers were registered while the leader's request was still held, and the backend
    # saw that one request only; every query of the burst got the leader's answer.
    assert seen["held_during_burst"] == 1
    assert seen["stats_during_burst"].json()["coalescer"] == {"in_flight_requests": 1}
    assert seen["clients_during_burst"].json()["active_requests"] == 8
    assert seen["burst_requests"] == 1
    assert seen["burst"] == [MISS] * 8


def test_history_circuit_opens_then_half_opens(history):
    _, addr, seen, _ = history
    opened = seen["circuit_open"].json()
    assert opened["state"] == "open" and opened["times_opened"] == 1
    assert seen["circuit_open"].keys() == ["state", "failure_count", "times_opened", "times_tripped"]
    time.sleep(1.05)
    assert get(addr, "/circuit").json()["state"] == "half_open"


def test_history_clients_during_a_burst(history):
    _, _, seen, _ = history
    clients = seen["clients_during_burst"].json()
    assert clients["active_requests"] == len(clients["clients"]) == 8
    assert seen["clients_during_burst"].keys("clients", 0) == ["request_id", "started_at_ms", "query", "source"]
    assert {(c["query"], c["source"]) for c in clients["clients"]} == {("coalesce me", "engine")}
    assert all(c["request_id"].startswith("eng-") for c in clients["clients"])


def test_history_metrics_and_query_stats(history):
    _, addr, _, _ = history
    proxy = get(addr, "/metrics").json()["proxy"]
    assert proxy["coalesced_requests"] >= 7
    assert proxy["cache_stale"] == 1 and proxy["cache_frozen"] == 1
    assert proxy["cache_hits"] >= sum(19 - i for i in range(11))
    q = get(addr, "/stats/queries")
    assert q.keys() == ["total_queries_tracked", "total_requests", "total_hits", "hit_rate", "avg_latency_ms",
                        "hot_queries"]
    hot = q.json()["hot_queries"]
    assert [(r["query"], r["count"], r["hits"]) for r in hot] == [(HOT[i], 20 - i, 19 - i) for i in range(10)]
    assert q.keys("hot_queries", 0) == ["query", "count", "hits", "hit_rate", "avg_latency_ms"]
    assert hot[0]["hit_rate"] == pytest.approx(19 / 20)
    lat = get(addr, "/metrics").json()["latency_percentiles"]
    assert lat["sample_count"] >= 100 and 0 <= lat["p50_ms"] <= lat["p95_ms"] <= lat["p99_ms"]


def test_history_cache_routes(history):
    engine, addr, _, _ = history
    entries = get(addr, "/cache/entries")
    doc = entries.json()
    assert doc["total"] == len(doc["entries"]) == get(addr, "/health").json()["cache_entries"] > 0
    assert entries.keys("entries", 0) == ["hash", "query_text", "upstream_id", "context_id", "cached_at_unix_ms",
                                          "result_count", "freshness"]
    by_text = {e["query_text"]: e for e in doc["entries"]}
    assert by_text["ctx:global:rust ownership"]["freshness"] in ("stale", "expired")
    assert {e["context_id"] for e in doc["entries"]} >= {"global", "second"}
    assert all(len(e["hash"]) == 64 and e["upstream_id"].startswith("proxy-") for e in doc["entries"])
    groups = get(addr, "/cache/upstreams").json()
    (owner, g), = groups.items()
    assert owner.startswith("proxy-") and g["total"] == doc["total"] and g["memory_bytes"] > 0
    assert g["fresh"] + g["stale"] + g["expired"] == g["total"]
    integrity = get(addr, "/cache/integrity").json()
    assert integrity == {"total": doc["total"], "valid": doc["total"], "invalid": 0, "missing_hash": 0}


def test_history_contexts_health_pool(history):
    _, addr, _, backend = history
    second = get(addr, "/contexts/second/stats").json()
    assert second == {"context": "second", "hit_rate": 0.5, "hits": 1, "misses": 1, "queries": 2}
    ids = [c["id"] for c in get(addr, "/contexts").json()["contexts"]]
    assert sorted(ids) == ["default", "global", "second"]
    pool = get(addr, "/pool")
    assert pool.keys() == ["pool_configured", "stats", "upstreams", "strategy"]
    assert pool.keys("stats") == ["total_upstreams", "healthy_upstreams", "degraded_upstreams", "offline_upstreams",
                                  "total_requests", "total_failures", "failure_rate", "active_connections",
                                  "total_queue_depth", "total_max_connections", "pool_utilization", "type_counts"]
    assert pool.keys("upstreams", 0) == ["id", "url", "status", "enabled", "weight", "priority", "requests",
                                         "failures", "failure_rate"]
    p = pool.json()
    member = p["upstreams"][0]
    assert member["url"].rstrip("/") == backend.url and member["failures"] >= 2 and p["strategy"] == "round_robin"
    st = p["stats"]
    assert st["healthy_upstreams"] + st["degraded_upstreams"] + st["offline_upstreams"] == st["total_upstreams"] == 1
    assert st["failure_rate"] == pytest.approx(st["total_failures"] / st["total_requests"])
    health = get(addr, "/health").json()
    assert health["upstream_configured"] is True and health["pool_health"]["total"] == 1
    assert health["status"] == ("ok" if health["upstream_healthy"] and health["error_rate"] <= 0.1 else "degraded")
    ready = get(addr, "/ready")
    assert ready.status == 200 and ready.json()["cache_populated"] is True and ready.json()["reason"] is None


def test_routes_answer_while_queries_run(history):
    """Every answer stays well-formed while the road is busy (speed is measured in bench/)."""
    engine, addr, _, backend = history

    async def main():
        backend.script(mode="ok")
        stop = False

        async def poll():
            n = 0
            while not stop:
                for path in JSON_ROUTES:
                    r = await asyncio.to_thread(get, addr, path)
                    assert r.status in (200, 503), path
                    r.json()
                    n += 1
            return n

        poller = asyncio.ensure_future(poll())
        await asyncio.gather(*(engine.query(f"busy {i % 50}") for i in range(1000)))
        stop = True
        assert await poller > 0

    run(main())


# ---------------------------------------------------------------------------------------------
# Key order of every object of every JSON answer, nested ones included.

class Obj(list):
    """A JSON object read with its members in written order."""


def Keys(*members, nullable=False):
    """An object's members in order: a key, or (key, shape of its value)."""
    return ("object", [m if isinstance(m, tuple) else (m, None) for m in members], nullable)


def ArrayOf(shape):
    return ("array", shape)


def MapOf(shape):
    """An object keyed by names (owners, say), every value of `shape`."""
    return ("map", shape)


SHAPES = {
    "/health": Keys(*HEALTH_KEYS[:5], ("pool_health", Keys("total", "healthy", "degraded", "offline", nullable=True)),
                    *HEALTH_KEYS[6:]),
    "/ready": Keys("ready", "cache_populated", "upstream_reachable", "pool_healthy_count", "reason"),
    "/peer/status": Keys("enabled"),
    "/stats": Keys("uptime_secs", ("cache", Keys("total", "fresh", "stale", "expired", "max_entries")),
                   ("miss_reasons", Keys("not_in_cache", "expired", "upstream_error", "circuit_open")), "upstream",
                   ("coalescer", Keys("in_flight_requests")), "refresh_worker",
                   ("contexts", ArrayOf(Keys("id", "hits", "misses", "queries", "hit_rate")))),
    "/stats/queries": Keys("total_queries_tracked", "total_requests", "total_hits", "hit_rate", "avg_latency_ms",
                           ("hot_queries", ArrayOf(Keys("query", "count", "hits", "hit_rate", "avg_latency_ms")))),
    "/metrics": Keys(("proxy", Keys(*SNAPSHOT_KEYS)),
                     ("latency_percentiles", Keys("sample_count", "p50_ms", "p95_ms", "p99_ms")),
                     ("adaptive_timeout", Keys("sample_count", "min_latency_ms", "max_latency_ms", "avg_latency_ms",
                                               "p50_latency_ms", "p95_latency_ms", "p99_latency_ms",
                                               "current_timeout_ms")),
                     ("retry", Keys("max_retries", "initial_delay_ms", "max_delay_ms"))),
    "/audit": Keys("total_logged", "entries_in_buffer", "success_rate", "cache_hit_rate", "avg_latency_ms",
                   ("recent_entries", ArrayOf(Keys("request_id", "timestamp", "query", "cache_status", "latency_ms",
                                                   "result_count", "success", "error")))),
    "/circuit": Keys("state", "failure_count", "times_opened", "times_tripped"),
    "/queue": Keys("total", "max_size", ("by_priority", Keys("low", "normal", "high", "critical")), "utilization"),
    "/clients": Keys("active_requests", "total_completed", "total_rejected",
                     ("clients", ArrayOf(Keys("request_id", "started_at_ms", "query", "source")))),
    "/cache/integrity": Keys("total", "valid", "invalid", "missing_hash"),
    "/cache/upstreams": MapOf(Keys("total", "fresh", "stale", "expired", "memory_bytes")),
    "/cache/entries": Keys("total", ("entries", ArrayOf(Keys("hash", "query_text", "upstream_id", "context_id",
                                                             "cached_at_unix_ms", "result_count", "freshness")))),
    "/contexts": Keys(("contexts", ArrayOf(Keys("id", "upstream_url", "collection", "description", "query_mode",
                                                "upstream_type", "created_at", "last_accessed", "entry_count"))),
                      "current"),
    "/contexts/current": Keys(("context", Keys("collection", "created_at", "description", "entry_count", "id",
                                               "last_accessed", "query_mode", "upstream_type", "upstream_url")),
                              ("stats", Keys("hits", "misses", "queries", nullable=True))),
    "/contexts/global/stats": Keys("context", "hit_rate", "hits", "misses", "queries"),
    "/debug/runtime": Keys("error"),  # engines built by the blocking constructor
    "/pool": Keys("pool_configured",
                  ("stats", Keys("total_upstreams", "healthy_upstreams", "degraded_upstreams", "offline_upstreams",
                                 "total_requests", "total_failures", "failure_rate", "active_connections",
                                 "total_queue_depth", "total_max_connections", "pool_utilization",
                                 ("type_counts", Keys("fts", "vector_db", "hybrid", "unknown")), nullable=True)),
                  ("upstreams", ArrayOf(Keys("id", "url", "status", "enabled", "weight", "priority", "requests",
                                             "failures", "failure_rate"))),
                  "strategy"),
}


def order_faults(value, shape, where, path, met):
    """Where `value` departs from `shape`, `where` naming the place; `met` collects the `path` of
    every object met (array elements share their array's path, map values end in ".*")."""
    if shape is None:
        return []
    kind = shape[0]
    if kind == "array":
        if type(value) is not list:
            return [f"{where}: not an array"]
        return [f for i, v in enumerate(value) for f in order_faults(v, shape[1], f"{where}[{i}]", path, met)]
    if kind == "map":
        if not isinstance(value, Obj):
            return [f"{where}: not an object"]
        return [f for k, v in value for f in order_faults(v, shape[1], f"{where}.{k}", path + ".*", met)]
    _, members, nullable = shape
    if value is None and nullable:
        return []
    if not isinstance(value, Obj):
        return [f"{where}: not an object"]
    met.add(path)
    keys = [k for k, _ in value]
    if keys != [k for k, _ in members]:
        return [f"{where}: keys {keys}"]
    inner = dict(members)
    return [f for k, v in value for f in order_faults(v, inner[k], f"{where}.{k}", f"{path}.{k}", met)]


def object_paths(shape, path):
    """The path of every object `shape` describes, named as `order_faults` names them."""
    if shape is None:
        return set()
    if shape[0] == "array":
        return object_paths(shape[1], path)
    if shape[0] == "map":
        return object_paths(shape[1], path + ".*")
    return {path} | {p for k, sub in shape[1] for p in object_paths(sub, f"{path}.{k}")}


def test_every_object_keeps_its_key_order(fresh, history):
    """Each route's answer on a fresh engine and after the scripted history (a pool, cached
    entries, hot queries, three contexts, queries in flight): every object, nested ones included,
    has exactly its keys in their order."""
    _, addr, seen, _ = history
    answers = [(f"fresh {p}", p, get(fresh, p)) for p in SHAPES] + [(f"history {p}", p, get(addr, p)) for p in SHAPES]
    answers.append(("/clients during the burst", "/clients", seen["clients_during_burst"]))
    faults, met = [], set()
    for name, route, reply in answers:
        assert reply.status in (200, 503), name
        faults += order_faults(json.loads(reply.body, object_pairs_hook=Obj), SHAPES[route], name, route, met)
    assert faults == []
    # Every object was met with its members at least once; the audit log stays empty here.
    wanted = {p for route, shape in SHAPES.items() for p in object_paths(shape, route)}
    assert wanted - met == {"/audit.recent_entries"}


# ---------------------------------------------------------------------------------------------
# Secrets never shown.

def test_url_user_info_is_masked_in_every_answer(tmp_path, backend):
    host = backend.url.split("//", 1)[1]
    path = tmp_path / "engine.toml"
    path.write_text(f'[proxy]\nupstream_url = "http://agent:hunter2secret@{host}"\n[proxy.retry]\nenabled = false\n')
    engine = engine_with_dashboard(str(path))
    addr = engine.dashboard_addr()
    async def ask():
        await engine.query("rust ownership")

    run(ask())
    for route in ALL_ROUTES + ["/dashboard/index.html"]:
        assert b"hunter2secret" not in get(addr, route).body, route
    assert "hunter2secret" not in get(addr, "/pool").json()["upstreams"][0]["url"]
    engine.close()


# ---------------------------------------------------------------------------------------------
# Cleartext HTTP/2 with prior knowledge.

def test_http2_prior_knowledge_serves_every_route(fresh):
    with httpx.Client(http1=False, http2=True, base_url=f"http://{fresh}", timeout=10) as client:
        for path in ALL_ROUTES:
            h2 = client.get(path)
            h1 = get(fresh, path)
            assert h2.http_version == "HTTP/2"
            assert (h2.status_code, h2.headers["content-type"]) == (h1.status, h1.headers["content-type"]), path
            if path not in ("/health", "/stats", "/metrics", "/metrics/prometheus", "/contexts", "/contexts/current"):
                assert h2.content == h1.body, path
        head = client.head("/metrics/prometheus")
        assert head.status_code == 200 and head.content == b"" and int(head.headers["content-length"]) > 0
        assert client.get("/stats/").status_code == 404
        bad = client.post("/health")
        assert bad.status_code == 405 and bad.headers["allow"] == "GET,HEAD"


def test_http2_with_curl(fresh):
    out = subprocess.run(["curl", "-s", "-i", "--http2-prior-knowledge", f"http://{fresh}/peer/status"],
                         capture_output=True, text=True, timeout=20)
    assert out.stdout.startswith("HTTP/2 200") and out.stdout.endswith('{"enabled":false}')
