"""Engine queries against the fake search backends through their adapters: answers converted per
backend, failures as 502, credentials from configuration, Milvus and Pinecone refusing text, and the
cascade and reciprocal-rank fusion across two backend kinds."""
import asyncio
import json
import socket

import pytest

from conftest import eventually
from obs_http import get

HIT, MISS = 1, 2
KEY = "k-9d2e-secret"
TEXT_KINDS = ["elasticsearch", "opensearch", "meilisearch", "qdrant"]
RUST = "Rust ownership and borrowing explained"


def run(coro):
    return asyncio.run(coro)


def upstream(fake, kind, **extra):
    return {"id": kind, "url": fake.url, "upstream_type": kind, "index": "docs", **extra}


async def status_of(engine, q, **kw):
    """200 with the answer, or the road's status from the error text."""
    try:
        return 200, await engine.query(q, **kw)
    except RuntimeError as e:
        assert str(e).startswith("query: status "), str(e)
        return int(str(e).rsplit(" ", 1)[1]), str(e)


def answer_of(engine, q, **kw):
    status, answer = run(status_of(engine, q, **kw))
    assert status == 200, answer
    return answer


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# kind: (id, score, metadata_json) of the top hit for "rust ownership"
TOP_HIT = {
    "elasticsearch": ("doc-rust", 1.0, '{"a":1,"b":2,"topic":"rust"}'),  # score over max_score
    "opensearch": ("doc-rust", 1.0, '{"a":1,"b":2,"topic":"rust"}'),
    "meilisearch": ("doc-rust", 1.0, '{"a":1,"b":2,"topic":"rust"}'),
    "qdrant": ("1", 1.0, '{"a":"1","b":"2","topic":"\\"rust\\""}'),  # payload values as JSON texts
}


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_miss_then_hit_with_each_backends_answer_converted(fakes, upstreams_engine, kind):
    fake = fakes(kind)
    engine = upstreams_engine(upstream(fake, kind), ttl=3600)

    async def main():
        first = await engine.query("rust ownership", top_k=3)
        second = await engine.query("rust ownership", top_k=3)
        none = await engine.query("zebra crossing")
        return first, second, none

    first, second, none = run(main())
    assert (first.cache_status, second.cache_status) == (MISS, HIT)
    top = first.results[0]
    assert (top.id, top.score, top.metadata_json) == TOP_HIT[kind]
    assert (top.content, top.upstream_id) == (RUST, kind)
    assert [(r.id, r.content) for r in second.results] == [(r.id, r.content) for r in first.results]
    assert none.cache_status == MISS and none.results == []
    assert fake.requests() == 2


# a scripted 200 answer per kind: [(id, score, content, metadata_json)] of the hits kept, or 502
DECODING = [
    ("elasticsearch", {"hits": {"total": 2, "max_score": 4.0, "hits": [
        {"_id": "a", "_score": 2.0, "_source": {"content": 5, "text": "x", "lang": "en"}},
        {"_id": "b", "_score": 5.0, "_source": ["l"]}]}},
     [("a", 0.5, "", '{"lang":"en"}'), ("b", 1.0, "", '["l"]')]),
    ("elasticsearch", {"hits": {"total": 1, "hits": [{"_id": 7}]}}, 502),
    ("opensearch", {"hits": {"hits": []}}, 502),
    ("opensearch", {"hits": {"total": {"value": 0, "relation": "eq"}, "max_score": None, "hits": []}}, []),
    ("meilisearch", {"hits": ["s", 5, [], {"title": "only"}, {"id": 3, "uid": "u", "content": "c",
                                                           "_rankingScore": 1.7, "_formatted": {}}]},
     [("3", 1.0, "c", '{"uid":"u"}')]),
    ("meilisearch", {"estimatedTotalHits": 0}, 502),
    ("qdrant", {"result": [{"id": "u-1", "score": 1.5, "payload": {"text": "t", "n": 3}},
                           {"id": 18446744073709551615, "score": -0.5}], "status": "ok", "time": 0.1},
     [("u-1", 1.5, "t", '{"n":"3"}'), ("18446744073709551615", -0.5, "", None)]),
    ("qdrant", {"result": [{"id": -1, "score": 0.5}]}, 502),
    # a payload that is there but not an object: JSON null metadata; a null payload: none
    ("qdrant", {"result": [{"id": 1, "score": 1, "payload": ["content"]}, {"id": 2, "score": 0.75, "payload": 7},
                           {"id": 3, "score": 0.5, "payload": "text"}, {"id": 4, "score": 0.25, "payload": None},
                           {"id": 5, "score": 0, "payload": {}}]},
     [("1", 1.0, "", "null"), ("2", 0.75, "", "null"), ("3", 0.5, "", "null"), ("4", 0.25, "", None),
      ("5", 0.0, "", "{}")]),
]


@pytest.mark.parametrize("kind,body,expected", DECODING)
def test_answers_are_decoded_strictly_or_leniently_as_each_backend_needs(fakes, upstreams_engine, kind, body,
                                                                         expected):
    fake = fakes(kind)
    fake.script(status=200, body=body)
    status, answer = run(status_of(upstreams_engine(upstream(fake, kind)), "anything"))
    if expected == 502:
        assert status == 502
    else:
        assert [(r.id, r.score, r.content, r.metadata_json) for r in answer.results] == expected


def test_null_metadata_stays_null_when_served_from_the_cache(fakes, upstreams_engine):
    fake = fakes("qdrant")
    fake.script(status=200, body={"result": [{"id": 1, "score": 1, "payload": [1]}, {"id": 2, "score": 0.5}]})
    engine = upstreams_engine(upstream(fake, "qdrant"), ttl=3600)

    async def twice():
        return [await engine.query("rust") for _ in range(2)]

    answers = run(twice())
    assert [a.cache_status for a in answers] == [MISS, HIT]
    assert [[r.metadata_json for r in a.results] for a in answers] == [["null", None]] * 2


# Lone surrogate escapes in kept fields, under skipped keys and around the hits, with one pair in
# order (the last two escapes of each content, which spell U+1F600).
LONE_SURROGATES = {
    "elasticsearch": (r'{"took":1,"_shards":{"note":"\ud800"},"hits":{"total":1,"max_score":1,"hits":[{"_id":"e\ud800",'
                      r'"_score":1,"_index":"\udc00","_source":{"content":"c\udc00\ud800\ud83d\ude00",'
                      r'"lang":"\ud800"}}]}}',
                      ("e\ufffd", 1.0, "c\ufffd\ufffd\U0001F600", '{"lang":"\ufffd"}')),
    "meilisearch": (r'{"hits":[{"id":"m\ud800","content":"c\udc00\ud800\ud83d\ude00","lang":"\ud800",'
                    r'"_formatted":{"content":"\ud800"}}],"query":"\udc00","processingTimeMs":1}',
                    ("m\ufffd", 0.0, "c\ufffd\ufffd\U0001F600", '{"lang":"\ufffd"}')),
    "qdrant": (r'{"result":[{"id":"q\ud800","score":0.5,"payload":{"content":"c\udc00\ud800\ud83d\ude00",'
               r'"lang":"\ud800"}}],"status":"\udfff","time":0.1}',
               ("q\ufffd", 0.5, "c\ufffd\ufffd\U0001F600", '{"lang":"\\"\ufffd\\""}')),
}


@pytest.mark.parametrize("kind", LONE_SURROGATES)
def test_lone_surrogates_in_an_answer_read_as_the_replacement_character_and_are_cached(fakes, upstreams_engine,
                                                                                         kind):
    body, hit = LONE_SURROGATES[kind]
    fake = fakes(kind)
    fake.script(status=200, body=body)
    engine = upstreams_engine(upstream(fake, kind), ttl=3600)

    async def twice():
        return [await status_of(engine, "rust") for _ in range(2)]

    (first, miss), (second, cached) = run(twice())
    assert (first, second) == (200, 200), (miss, cached)
    assert [miss.cache_status, cached.cache_status] == [MISS, HIT]
    for answer in (miss, cached):
        assert [(r.id, r.score, r.content, r.metadata_json) for r in answer.results] == [hit]


FAILURES = {
    "4xx": dict(status=404, body={"error": "missing"}),
    "5xx": dict(status=503, body="busy", content_type="text/plain"),
    "garbage": dict(garbage=True),
    "cut": dict(drop=True),
}


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_failures_are_502_without_secrets_and_the_engine_keeps_serving(fakes, upstreams_engine, kind):
    fake = fakes(kind)
    engine = upstreams_engine(upstream(fake, kind, api_key=KEY))
    refused = upstreams_engine(dict(upstream(fake, kind, api_key=KEY), url=f"http://admin:hunter2@127.0.0.1:{closed_port()}"))

    async def main():
        outcomes = {}
        for name, script in FAILURES.items():
            fake.script(**script)
            outcomes[name] = await status_of(engine, f"rust {name}")
        outcomes["refused"] = await status_of(refused, "rust refused")
        fake.reset()
        outcomes["after"] = await status_of(engine, "rust after")
        return outcomes

    outcomes = run(main())
    assert outcomes.pop("after")[0] == 200
    assert {name: status for name, (status, _) in outcomes.items()} == dict.fromkeys(outcomes, 502)
    assert not any(KEY in text or "hunter2" in text for _, text in outcomes.values())


def test_a_slow_answer_times_out_as_502(fakes, upstreams_engine):
    fake = fakes("elasticsearch")
    fake.script(delay_ms=1500)
    engine = upstreams_engine(upstream(fake, "elasticsearch", timeout_secs=1))
    assert run(status_of(engine, "rust"))[0] == 502


CREDENTIAL = {
    "elasticsearch": ("authorization", "ApiKey {}"),
    "opensearch": ("authorization", "ApiKey {}"),
    "meilisearch": ("authorization", "Bearer {}"),
    "qdrant": ("api-key", "{}"),
}
# api_key as configured: the key the backend sees, or None for no credential header
KEYS = [
    ("plain-key", "plain-key"),
    ("${QV_FAKE_KEY}", "from-env"),
    ("${QV_FAKE_UNSET}", None),
    ("${QV_FAKE_EMPTY}", None),
    ("bad\u0001key", None),  # a control byte cannot be a header value
    (None, None),
]


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_credential_headers_from_configuration(fakes, upstreams_engine, monkeypatch, kind):
    monkeypatch.setenv("QV_FAKE_KEY", "from-env")
    monkeypatch.setenv("QV_FAKE_EMPTY", "")
    monkeypatch.delenv("QV_FAKE_UNSET", raising=False)
    fake = fakes(kind)
    name, form = CREDENTIAL[kind]
    for i, (configured, key) in enumerate(KEYS):
        extra = {} if configured is None else {"api_key": configured}
        engine = upstreams_engine(upstream(fake, kind, **extra))
        assert run(status_of(engine, f"rust {i}"))[0] == 200
        headers = fake.log()[-1]["headers"]
        sent = {h: headers[h] for h in ("authorization", "api-key") if h in headers}
        assert sent == ({} if key is None else {name: form.format(key)}), configured


def test_secrets_stay_out_of_the_errors_of_a_url_the_client_refuses(upstreams_engine):
    try:
        engine = upstreams_engine({"id": "es", "url": "http://admin:hunter2@[bad", "upstream_type": "elasticsearch",
                                   "api_key": KEY})
        text = run(status_of(engine, "rust"))[1]
    except RuntimeError as e:  # refused at start-up
        text = str(e)
    assert "hunter2" not in text and KEY not in text


@pytest.mark.parametrize("kind", ["milvus", "pinecone"])
@pytest.mark.parametrize("mode", [None, "text_native"])
def test_vector_only_backends_refuse_text_queries_without_a_request(fakes, upstreams_engine, kind, mode):
    fake = fakes(kind)
    extra = {"api_key": KEY} if mode is None else {"query_mode": mode}
    engine = upstreams_engine(upstream(fake, kind, **extra))
    status, text = run(status_of(engine, "rust ownership"))
    assert (status, text) == (502, "query: status 502")
    assert fake.requests() == 0


def tiered(es, qdrant, es_priority=0, qdrant_priority=1):
    return (upstream(es, "elasticsearch", priority=es_priority), upstream(qdrant, "qdrant", priority=qdrant_priority))


# (elasticsearch script, cascade settings) -> (member whose list answers, requests to es and qdrant)
CASCADE = [
    # full-text confidence is the top score over 100, and the adapter's scores are already in [0, 1]:
    # the Elasticsearch list never satisfies 0.7 alone, so the run goes on to Qdrant
    (None, {}, "qdrant", (1, 1)),
    (None, {"min_score_threshold": 0.005}, "elasticsearch", (1, 0)),
    (dict(status=503, body="down"), {}, "qdrant", (1, 1)),
    (None, {"max_cascade_depth": 1}, "elasticsearch", (1, 0)),
]


@pytest.mark.parametrize("script,settings,answered_by,asked", CASCADE)
def test_cascade_across_two_backend_kinds(fakes, upstreams_engine, script, settings, answered_by, asked):
    es, qdrant = fakes("elasticsearch"), fakes("qdrant")
    if script:
        es.script(**script)
    engine = upstreams_engine(*tiered(es, qdrant), cascade=settings)
    answer = answer_of(engine, "rust ownership")
    assert {r.upstream_id for r in answer.results} == {answered_by}
    assert answer.results[0].content == RUST
    assert (es.requests(), qdrant.requests()) == asked


def test_cascade_fails_when_both_kinds_fail(fakes, upstreams_engine):
    es, qdrant = fakes("elasticsearch"), fakes("qdrant")
    es.script(garbage=True)
    qdrant.script(status=500, body="boom")
    assert run(status_of(upstreams_engine(*tiered(es, qdrant)), "rust"))[0] == 502


ONLY_VECTORS = "Only the vector index knows this"


def fusing(fakes, upstreams_engine):
    """An engine fusing Elasticsearch and Qdrant, one tier: Elasticsearch ranks rust first and python
    second, Qdrant ranks ONLY_VECTORS first and rust second. Gives the engine and both fakes."""
    es, qdrant = fakes("elasticsearch"), fakes("qdrant")
    qdrant.script(status=200, body={"result": [{"id": 9, "score": 0.9, "payload": {"content": ONLY_VECTORS}},
                                               {"id": 1, "score": 0.8, "payload": {"content": RUST}}]})
    return upstreams_engine(*tiered(es, qdrant, qdrant_priority=0), cascade={"fusion_method": "rrf"}), es, qdrant


def test_reciprocal_rank_fusion_across_two_backend_kinds(fakes, upstreams_engine):
    engine, es, qdrant = fusing(fakes, upstreams_engine)
    only = ONLY_VECTORS
    answer = answer_of(engine, "rust ownership python", top_k=3)
    fused = [(r.content, r.upstream_id, r.score) for r in answer.results]
    assert fused[0] == (RUST, "elasticsearch", 1.0)  # 1/61 + 1/62, the higher-scored copy kept
    assert fused[1] == (only, "qdrant", pytest.approx(0.9))  # 1/61
    assert fused[2][:2] == ("Python asyncio event loop basics", "elasticsearch")  # 1/62
    assert (es.requests(), qdrant.requests()) == (1, 1)
    assert json.loads(es.log()[0]["body"])["size"] == 3


@pytest.mark.parametrize("kind", ["meilisearch", "qdrant"])
def test_identical_concurrent_queries_reach_a_backend_once(fakes, upstreams_engine, kind):
    fake = fakes(kind)
    engine = upstreams_engine(upstream(fake, kind), dashboard_listen="127.0.0.1:0")
    addr = engine.dashboard_addr()

    def coalesced():
        return get(addr, "/metrics").json()["proxy"]["coalesced_requests"]

    async def main():
        fake.script(hold=True)
        tasks = [asyncio.ensure_future(engine.query("vector databases")) for _ in range(20)]
        await eventually(lambda: fake.stats()["held"] >= 1, "the leader's request at the backend")
        # Every other query joins the leader's flight while its request is still held.
        await eventually(lambda: coalesced() == 19, "nineteen followers on the leader's flight")
        held = fake.stats()["held"]
        fake.release()
        return held, await asyncio.wait_for(asyncio.gather(*tasks), 10)

    held, answers = run(main())
    assert held == 1 and fake.requests() == 1
    assert {a.cache_status for a in answers} == {MISS}
    assert {tuple(r.id for r in a.results) for a in answers} == {tuple(r.id for r in answers[0].results)}
    assert answers[0].results


DEEP = "[" * 200_000 + "]" * 200_000
# kind: a 200 answer whose one free-form value (source, hit field, payload) is nested far too deep
NESTED = {
    "elasticsearch": '{"hits":{"total":1,"hits":[{"_id":"a","_source":{"x":%s}}]}}' % DEEP,
    "opensearch": '{"hits":{"total":1,"hits":[{"_id":"a","_source":%s}]}}' % DEEP,
    "meilisearch": '{"hits":[{"id":"a","content":"c","x":%s}]}' % DEEP,
    "qdrant": '{"result":[{"id":1,"score":1,"payload":{"x":%s}}]}' % DEEP,
}


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_hostile_answers_fail_as_502_and_the_engine_keeps_serving(fakes, upstreams_engine, kind):
    fake = fakes(kind)
    engine = upstreams_engine(upstream(fake, kind))
    cases = [
        (dict(status=200, body=NESTED[kind]), 502),
        (dict(pad_mb=65), 502),  # a valid answer beyond the client's 64 MiB body cap
        (dict(pad_mb=1), 200),
        ({}, 200),
    ]
    for i, (script, status) in enumerate(cases):
        fake.reset()
        fake.script(**script)
        assert run(status_of(engine, f"rust {i}"))[0] == status, script.keys()


# index names go into URL paths: Meilisearch percent-encodes them; the others insert them as written,
# and a name the HTTP client cannot put in a URL ends as a 502 with nothing sent
INDEX_NAMES = [
    ("meilisearch", "my docs", "/indexes/my%20docs/search"),
    ("meilisearch", "a\nb\x00", "/indexes/a%0Ab%00/search"),
    ("meilisearch", "a#b?c", "/indexes/a%23b%3Fc/search"),
    ("meilisearch", "café", "/indexes/caf%C3%A9/search"),
    ("elasticsearch", "café", "/caf%C3%A9/_search"),
    ("elasticsearch", "my docs", None),
    ("elasticsearch", "a\nb", None),
    ("qdrant", "a\tb", None),
    ("qdrant", "\x00", None),
]


@pytest.mark.parametrize("kind,index,path", INDEX_NAMES)
def test_index_names_in_url_paths(fakes, upstreams_engine, kind, index, path):
    fake = fakes(kind)
    status, _ = run(status_of(upstreams_engine(dict(upstream(fake, kind), index=index)), "rust"))
    assert [r["path"].upper() for r in fake.log()] == ([path.upper()] if path else [])
    assert status == (200 if path else 502)
