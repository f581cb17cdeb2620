"""The Prometheus exposition of an engine, read back with the official client's text parser."""
import asyncio

import pytest
from prometheus_client.parser import text_string_to_metric_families

from obs_http import engine_with_dashboard, get, request, run

BLOCK_A = ["requests", "cache_hits", "cache_misses", "cache_miss_reasons", "cache_stale", "cache_frozen",
           "coalesced_requests", "upstream_requests", "upstream_failures", "validation_errors", "integrity_failures",
           "schema_changes", "refresh_operations", "evictions", "drift_alerts", "drift_observations",
           "cascade_success", "cascade_exhausted", "cascade_timeout", "cascade_avg_depth", "warmup_requests",
           "warmup_entries", "cache_hit_rate", "upstream_error_rate", "latency_avg_seconds", "latency_max_seconds",
           "latency_min_seconds", "cache_entries", "cache_memory_bytes", "cache_max_entries", "cache_utilization"]
BLOCK_B = ["pool_upstreams_total", "pool_upstreams_healthy", "pool_upstreams_by_type", "pool_active_connections",
           "pool_utilization", "upstream_requests_by_upstream", "upstream_failures_by_upstream",
           "upstream_failure_rate_by_upstream", "upstream_status"]
BLOCK_C_ALWAYS = ["adaptive_timeout_seconds", "adaptive_timeout_samples", "circuit_state", "circuit_failure_count",
                  "circuit_times_opened", "circuit_times_tripped", "requests_per_second"]
TAIL = ["queue_depth", "queue_max_size", "queue_by_priority", "clients_active", "clients_completed",
        "clients_rejected"]
CONTEXT = ["context_cache_hits", "context_cache_misses", "context_hit_rate"]
AGENT = ["agent_requests", "agent_cache_hits", "agent_cache_misses", "agent_rate_limited", "agent_context_denied"]

# Every family of the exposition in body order: (name as written, TYPE, HELP text).
FAMILIES = [
    ("quorvane_requests_total", "counter", "Total number of requests processed"),
    ("quorvane_cache_hits_total", "counter", "Number of cache hits (fresh responses)"),
    ("quorvane_cache_misses_total", "counter", "Number of cache misses"),
    ("quorvane_cache_miss_reasons_total", "counter", "Number of cache misses by reason"),
    ("quorvane_cache_stale_total", "counter", "Number of stale-while-revalidate responses"),
    ("quorvane_cache_frozen_total", "counter", "Number of frozen responses (upstream unavailable)"),
    ("quorvane_coalesced_requests_total", "counter", "Number of coalesced requests (waited on leader)"),
    ("quorvane_upstream_requests_total", "counter", "Number of upstream requests made"),
    ("quorvane_upstream_failures_total", "counter", "Number of upstream request failures"),
    ("quorvane_validation_errors_total", "counter", "Number of validation errors (bad requests)"),
    ("quorvane_integrity_failures_total", "counter", "Number of integrity check failures"),
    ("quorvane_schema_changes_total", "counter", "Number of schema changes detected"),
    ("quorvane_refresh_operations_total", "counter", "Number of refresh operations"),
    ("quorvane_evictions_total", "counter", "Number of cache evictions"),
    ("quorvane_drift_alerts_total", "counter", "Number of drift alerts triggered"),
    ("quorvane_drift_observations_total", "counter", "Number of drift observations by level"),
    ("quorvane_cascade_success_total", "counter", "Number of successful cascade queries"),
    ("quorvane_cascade_exhausted_total", "counter", "Number of cascade queries that exhausted all upstreams"),
    ("quorvane_cascade_timeout_total", "counter", "Number of cascade queries that timed out"),
    ("quorvane_cascade_avg_depth", "gauge", "Average cascade depth (upstreams tried per query)"),
    ("quorvane_warmup_requests_total", "counter", "Number of warmup requests (POST /cache/warmup calls)"),
    ("quorvane_warmup_entries_total", "counter", "Number of entries warmed (cache inserts from warmup)"),
    ("quorvane_cache_hit_rate", "gauge", "Cache hit rate (0.0 to 1.0)"),
    ("quorvane_upstream_error_rate", "gauge", "Upstream error rate (0.0 to 1.0)"),
    ("quorvane_latency_avg_seconds", "gauge", "Average request latency in seconds"),
    ("quorvane_latency_max_seconds", "gauge", "Maximum request latency in seconds"),
    ("quorvane_latency_min_seconds", "gauge", "Minimum request latency in seconds"),
    ("quorvane_cache_entries", "gauge", "Current number of entries in cache"),
    ("quorvane_cache_memory_bytes", "gauge", "Current memory usage of cache in bytes"),
    ("quorvane_cache_max_entries", "gauge", "Maximum allowed cache entries"),
    ("quorvane_cache_utilization", "gauge", "Cache utilization (0.0 to 1.0)"),
    # only with an upstream pool
    ("quorvane_pool_upstreams_total", "gauge", "Total number of configured upstreams"),
    ("quorvane_pool_upstreams_healthy", "gauge", "Number of healthy upstreams"),
    ("quorvane_pool_upstreams_by_type", "gauge", "Number of upstreams by backend type"),
    ("quorvane_pool_active_connections", "gauge", "Number of active connections"),
    ("quorvane_pool_utilization", "gauge", "Connection pool utilization (0.0 to 1.0)"),
    ("quorvane_upstream_requests_by_upstream", "counter", "Total requests per upstream"),
    ("quorvane_upstream_failures_by_upstream", "counter", "Total failures per upstream"),
    ("quorvane_upstream_failure_rate_by_upstream", "gauge", "Failure rate per upstream (0.0 to 1.0)"),
    ("quorvane_upstream_status", "gauge", "Per-upstream health status (0=offline, 1=degraded, 2=online)"),
    ("quorvane_adaptive_timeout_seconds", "gauge", "Current adaptive timeout in seconds"),
    ("quorvane_adaptive_timeout_samples", "gauge", "Number of latency samples in the adaptive timeout ring buffer"),
    # only once an upstream call has been timed
    ("quorvane_upstream_latency_seconds", "gauge", "Upstream latency percentiles from adaptive timeout"),
    ("quorvane_circuit_state", "gauge", "Circuit breaker state (0=closed, 1=half_open, 2=open)"),
    ("quorvane_circuit_failure_count", "gauge", "Current failure count in the circuit breaker window"),
    ("quorvane_circuit_times_opened_total", "counter", "Total times the circuit breaker has opened"),
    ("quorvane_circuit_times_tripped_total", "counter", "Total requests rejected by open circuit"),
    ("quorvane_requests_per_second", "gauge", "Average request throughput (requests/second)"),
    # only once a request has been timed
    ("quorvane_request_latency_seconds", "gauge", "All-request latency percentiles (cache hits + misses)"),
    ("quorvane_context_cache_hits_total", "counter", "Cache hits by context"),
    ("quorvane_context_cache_misses_total", "counter", "Cache misses by context"),
    ("quorvane_context_hit_rate", "gauge", "Cache hit rate by context"),
    # only with agents configured
    ("quorvane_agent_requests_total", "counter", "Total requests per agent"),
    ("quorvane_agent_cache_hits_total", "counter", "Cache hits per agent"),
    ("quorvane_agent_cache_misses_total", "counter", "Cache misses per agent"),
    ("quorvane_agent_rate_limited_total", "counter", "Rate limited requests per agent"),
    ("quorvane_agent_context_denied_total", "counter", "Context denied requests per agent"),
    ("quorvane_queue_depth", "gauge", "Total items in request queue"),
    ("quorvane_queue_max_size", "gauge", "Maximum request queue capacity"),
    ("quorvane_queue_by_priority", "gauge", "Queue depth by priority level"),
    ("quorvane_clients_active", "gauge", "Number of active client requests"),
    ("quorvane_clients_completed_total", "counter", "Total completed client requests"),
    ("quorvane_clients_rejected_total", "counter", "Total rejected client requests"),
]
POOL_ONLY = set(range(31, 40))
UPSTREAM_TIMED, REQUEST_TIMED = 42, 48
AGENTS_ONLY = set(range(52, 57))


def parsed(name, type_):
    """A family as the official parser names it: a counter's name loses its `_total`."""
    return name[:-len("_total")] if type_ == "counter" and name.endswith("_total") else name


def families_expected(pool, upstream_timed, request_timed, agents):
    left_out = ((set() if pool else POOL_ONLY) | (set() if upstream_timed else {UPSTREAM_TIMED}) |
                (set() if request_timed else {REQUEST_TIMED}) | (set() if agents else AGENTS_ONLY))
    return [(parsed(n, t), t, h) for i, (n, t, h) in enumerate(FAMILIES) if i not in left_out]


def families_seen(text):
    return [(f.name, f.type, f.documentation) for f in text_string_to_metric_families(text)]


def scrape(addr):
    r = get(addr, "/metrics/prometheus")
    assert r.status == 200 and r.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    text = r.body.decode()
    assert text.endswith("\n") and "\n\n" not in text
    families = list(text_string_to_metric_families(text))
    return text, {f.name[len("quorvane_"):]: f for f in families}, [f.name[len("quorvane_"):] for f in families]


def values(family):
    return {tuple(sorted(s.labels.items())): s.value for s in family.samples}


def test_without_a_pool(config):
    engine = engine_with_dashboard(config(upstream=False))
    text, fam, order = scrape(engine.dashboard_addr())
    # No request and no upstream call yet: the two percentile families are absent too.
    assert order == BLOCK_A + BLOCK_C_ALWAYS + CONTEXT + TAIL
    assert "quorvane_cache_utilization 0\n# HELP quorvane_adaptive_timeout_seconds" in text
    assert "quorvane_requests_per_second 0.00\n" in text
    assert fam["requests"].type == "counter" and fam["cache_hit_rate"].type == "gauge"
    assert fam["requests"].documentation == "Total number of requests processed"
    assert values(fam["cache_miss_reasons"]) == {(("reason", r),): 0 for r in
                                                 ["not_in_cache", "expired", "upstream_error", "circuit_open"]}
    assert values(fam["queue_max_size"]) == {(): 1000}
    assert values(fam["queue_by_priority"]) == {(("priority", p),): 0 for p in ["low", "normal", "high", "critical"]}
    assert values(fam["adaptive_timeout_seconds"]) == {(): 5}
    assert {dict(k)["context"] for k in values(fam["context_hit_rate"])} == {"default", "global"}
    assert "# TYPE quorvane_cache_utilization gauge\n" in text
    engine.close()


def test_with_a_pool_agents_and_traffic(tmp_path, backend):
    path = tmp_path / "engine.toml"
    path.write_text(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n'
                    '[[proxy.agents]]\nid = "agent \\"one\\""\napi_key = "k1-very-secret"\n'
                    '[[proxy.agents]]\nid = "two"\napi_key = "k2-very-secret"\n')
    engine = engine_with_dashboard(str(path))
    addr = engine.dashboard_addr()

    async def traffic():
        for _ in range(3):
            await engine.query("rust ownership")
        await engine.query("vector search", context='line\nbreak "q" \\')

    run(traffic())
    text, fam, order = scrape(addr)
    assert order == (BLOCK_A + BLOCK_B + BLOCK_C_ALWAYS[:2] + ["upstream_latency_seconds"] + BLOCK_C_ALWAYS[2:] +
                     ["request_latency_seconds"] + CONTEXT + AGENT + TAIL)
    assert values(fam["requests"]) == {(): 4}
    assert values(fam["cache_hits"]) == {(): 2}
    assert values(fam["pool_upstreams_total"]) == {(): 1}
    assert values(fam["upstream_status"]) == {(("upstream", "default"),): 2}
    assert values(fam["pool_upstreams_by_type"])[(("type", "unknown"),)] == 1
    assert set(values(fam["upstream_latency_seconds"])) == {(("quantile", q),) for q in
                                                           ["0.5", "0.95", "0.99", "min", "max", "avg"]}
    # Names from operators and agents are escaped, and read back as written.
    contexts = {dict(k)["context"] for k in values(fam["context_cache_misses"])}
    assert 'line\nbreak "q" \\' in contexts
    assert 'context="line\\nbreak \\"q\\" \\\\"' in text
    assert values(fam["agent_requests"]) == {(("agent", 'agent "one"'),): 0, (("agent", "two"),): 0}
    assert "very-secret" not in text
    assert values(fam["cache_hit_rate"]) == {(): 0.5}
    head = request(addr, "/metrics/prometheus", method="HEAD")
    assert head.status == 200 and head.body == b"" and head.headers["content-type"].startswith("text/plain")
    engine.close()


def test_every_family_has_its_type_and_help_under_each_condition(tmp_path, backend):
    """All 63 families with their TYPE and HELP as the official parser reads them; the families
    that depend on a pool, on timed calls or on agents appear exactly when those exist."""
    assert len(FAMILIES) == 63 and len({n for n, _, _ in FAMILIES}) == 63

    def engine_for(text):
        path = tmp_path / f"engine{len(list(tmp_path.iterdir()))}.toml"
        path.write_text(text)
        return engine_with_dashboard(str(path))

    retry_off = "[proxy.retry]\nenabled = false\n"
    bare = engine_for("[proxy]\n")
    pooled = engine_for(f'[proxy]\nupstream_url = "{backend.url}"\n' + retry_off)
    busy = engine_for(f'[proxy]\nupstream_url = "{backend.url}"\n' + retry_off +
                      '[[proxy.agents]]\nid = "a1"\napi_key = "k1-very-secret"\n')

    async def traffic(engine):
        await engine.query("rust ownership")
        await engine.query("rust ownership")

    scrapes = {"bare": get(bare.dashboard_addr(), "/metrics/prometheus").body.decode(),
               "pooled": get(pooled.dashboard_addr(), "/metrics/prometheus").body.decode()}
    run(traffic(busy))
    scrapes["busy"] = get(busy.dashboard_addr(), "/metrics/prometheus").body.decode()
    assert families_seen(scrapes["bare"]) == families_expected(False, False, False, False)
    assert families_seen(scrapes["pooled"]) == families_expected(True, False, False, False)
    assert families_seen(scrapes["busy"]) == families_expected(True, True, True, True)
    # The written TYPE line is the table's word for every family, counters included.
    for name, type_, help_ in FAMILIES:
        assert f"# HELP {name} {help_}\n# TYPE {name} {type_}\n" in scrapes["busy"], name
    for engine in (bare, pooled, busy):
        engine.close()
