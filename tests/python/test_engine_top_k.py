"""One cached entry serves queries asking different top_k: each answer holds what its own caller asked
for, never more, and never fewer than the backend would give, whoever filled the entry or the flight."""
import asyncio
import random
import time

import pytest

from conftest import eventually
from obs_http import get
from quorvane import Engine

HIT, MISS, STALE, FROZEN = 1, 2, 3, 4
TEXT = "agents share one cache"
FRESH, STALE_ONLY, EXPIRED = dict(ttl=3600), dict(ttl=0, stale_ttl=3600), dict(ttl=0, stale_ttl=0)
OPEN = "breaker open"  # the backend fails, and a failure elsewhere has opened the circuit breaker
BREAKER = "[proxy.circuit_breaker]\nfailure_threshold = 1\nopen_duration_secs = 600\n"


def ids(n):
    return [f"bulk-{i}" for i in range(n)]


def ask(engine, top_k):
    return engine.query(TEXT) if top_k is None else engine.query(TEXT, top_k=top_k)


# The backend ranks `has` results and answers the first top_k of them (10 when asked for none, and
# for 0). Each row fills the entry with one top_k, then asks with another:
# (fill, has, ask, windows, backend down for the ask) -> (status, results, backend requests in all;
# with the breaker open, the failed query on another text that opened it is one of them)
ROWS = [
    # smaller, equal and larger than the entry holds
    (10, 50, 2, FRESH, False, HIT, 2, 1),
    (1000, 1000, 7, FRESH, False, HIT, 7, 1),
    (7, 7, 7, FRESH, False, HIT, 7, 1),
    (2, 50, 10, FRESH, False, MISS, 10, 2),
    (10, 50, 11, FRESH, False, MISS, 11, 2),
    # absent on either side: a query naming none is answered whole by an entry fetched without one,
    # and by any other as a query for 10
    (None, 50, None, FRESH, False, HIT, 10, 1),
    (None, 50, 4, FRESH, False, HIT, 4, 1),
    (None, 50, 50, FRESH, False, MISS, 50, 2),
    (20, 50, None, FRESH, False, HIT, 10, 1),
    (5, 50, None, FRESH, False, MISS, 10, 2),
    # an entry that holds fewer than it asked for: the backend had no more
    (50, 7, 20, FRESH, False, HIT, 7, 1),
    (50, 7, 1000, FRESH, False, HIT, 7, 1),
    (50, 7, None, FRESH, False, HIT, 7, 1),
    # ... which an entry fetched without a top_k cannot tell
    (None, 7, 20, FRESH, False, MISS, 7, 2),
    # 0 means what the backend makes of it: only an entry fetched with 0 answers it
    (10, 50, 0, FRESH, False, MISS, 10, 2),
    (0, 50, 0, FRESH, False, HIT, 10, 1),
    (0, 50, 3, FRESH, False, HIT, 3, 1),
    # stale entries are cut and, where they do not answer, asked again like fresh ones
    (20, 50, 2, STALE_ONLY, False, STALE, 2, 1),
    (2, 50, 20, STALE_ONLY, False, MISS, 20, 2),
    # frozen: what the entry holds, cut, beats nothing, whether it was fresh, stale or expired
    (20, 50, 2, EXPIRED, True, FROZEN, 2, 2),
    (2, 50, 20, EXPIRED, True, FROZEN, 2, 2),
    (2, 50, 20, FRESH, True, FROZEN, 2, 2),
    (2, 50, None, STALE_ONLY, True, FROZEN, 2, 2),
    (None, 50, 0, EXPIRED, True, FROZEN, 10, 2),
    # ... and with the circuit open, before any flight
    (20, 50, 2, EXPIRED, OPEN, FROZEN, 2, 2),
    (20, 50, None, EXPIRED, OPEN, FROZEN, 10, 2),
]


@pytest.mark.parametrize("fill,has,asked,windows,down,status,n,requests", ROWS)
def test_an_entry_answers_each_top_k_with_what_it_asked_for(config, backend, fill, has, asked, windows, down,
                                                            status, n, requests):
    async def main():
        backend.script(mode="bulk", bulk_results=has, bulk_bytes=16)
        engine = Engine(config(BREAKER if down == OPEN else ""), **windows)
        first = await ask(engine, fill)
        filled = min(has, 10 if not fill else fill)
        assert (first.cache_status, [r.id for r in first.results]) == (MISS, ids(filled))
        if down:
            backend.script(mode="fail", status=503)
        if down == OPEN:
            with pytest.raises(RuntimeError, match="status 502"):
                await engine.query("another text")
        answer = await ask(engine, asked)
        assert (answer.cache_status, [r.id for r in answer.results]) == (status, ids(n))
        assert backend.requests() == requests
        if status == MISS:
            # The answer replaced the entry, which now serves the same ask again.
            again = await ask(engine, asked)
            assert (again.cache_status, len(again.results)) == (HIT if windows is FRESH else STALE, n)
            assert backend.requests() == requests
        engine.close()

    asyncio.run(main())


def test_concurrent_asks_with_mixed_top_k_each_get_their_own(config, backend):
    async def main():
        backend.script(mode="bulk", bulk_results=50, bulk_bytes=16)
        engine = Engine(config(), dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        backend.script(hold=True)
        leader = asyncio.ensure_future(engine.query(TEXT, top_k=3))
        await eventually(lambda: backend.stats()["held"] == 1, "the leader's request held")
        asks = [20, None, 1, 3]
        followers = [asyncio.ensure_future(ask(engine, k)) for k in asks]
        # 1 and 3 follow the leader's flight; 20 leads the next one, which none follows.
        await eventually(lambda: get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 3,
                         "three followers")
        backend.release()
        answers = await asyncio.gather(leader, *followers)
        got = [(a.cache_status, [r.id for r in a.results]) for a in answers]
        assert got == [(MISS, ids(3)), (MISS, ids(20)), (MISS, ids(10)), (MISS, ids(1)), (MISS, ids(3))]
        assert backend.requests() == 2
        assert backend.stats()["queries"] == [TEXT, TEXT]
        proxy = get(addr, "/metrics").json()["proxy"]
        assert (proxy["requests_total"], proxy["coalesced_requests"]) == (2, 3)
        # Identical asks still share one backend request.
        backend.reset()
        backend.script(mode="bulk", bulk_results=50, bulk_bytes=16, hold=True)
        same = [asyncio.ensure_future(engine.query("one more " + TEXT, top_k=5)) for _ in range(20)]
        await eventually(lambda: get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 22,
                         "nineteen more followers")
        backend.release()
        assert {tuple(r.id for r in a.results) for a in await asyncio.gather(*same)} == {tuple(ids(5))}
        assert backend.requests() == 1
        engine.close()

    asyncio.run(main())


# Bursts on one text while the leader's request, asking `lead`, is held at the backend. Whatever its
# callers ask, a burst costs the leader's request, one more for the asks it does not cover (asking
# the largest of them) and one for the asks of 0, and each caller gets the first results of its own
# ask: 10 for none and for 0 (what the backend makes of 0).
BURST_MIXES = {
    "one top_k": (5, [5]),
    "two groups": (3, [0, 1000]),
    "random mix": (3, [None, 0, 1, 3, 10, 50, 1000]),
}


@pytest.mark.parametrize("size", [50, 500, 3000])
@pytest.mark.parametrize("mix", list(BURST_MIXES))
def test_a_burst_costs_at_most_one_request_more_than_the_flight_in_the_air(config, backend, mix, size):
    lead, choices = BURST_MIXES[mix]
    rng = random.Random(f"{mix} {size}")
    asks = [rng.choice(choices) for _ in range(size)]

    def covered(k):
        return k == lead or (k is None and lead >= 10) or (k not in (None, 0) and k <= lead)

    zero = 0 in asks
    uncovered = any(k != 0 and not covered(k) for k in asks)

    def want(k):
        return ids(10 if k in (None, 0) else k)

    async def main():
        backend.script(mode="bulk", bulk_results=1000, bulk_bytes=16, hold=[TEXT])
        engine = Engine(config(), dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        leader = asyncio.ensure_future(engine.query(TEXT, top_k=lead))
        await eventually(lambda: backend.stats()["held"] == 1, "the leader's request held")
        burst = [asyncio.ensure_future(ask(engine, k)) for k in asks]
        # Every caller has joined: all but the leaders of the next flight and of one for 0 follow one.
        # (Not a failure of its own when it never comes: the counts below tell what went wrong.)
        joined = size - uncovered - zero
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (
                get(addr, "/metrics").json()["proxy"]["coalesced_requests"] < joined
                or backend.stats()["held"] < 1 + zero):
            await asyncio.sleep(0.01)
        backend.release()
        answers = await asyncio.gather(leader, *burst)
        assert [(a.cache_status, [r.id for r in a.results]) for a in answers] == \
            [(MISS, want(k)) for k in [lead] + asks]
        assert backend.requests() == 1 + uncovered + zero <= 3
        # Something else is answered at once: no breaker opened, no queue is left full.
        other = await engine.query("an unrelated text", top_k=2)
        assert (other.cache_status, [r.id for r in other.results]) == (MISS, ids(2))
        proxy = get(addr, "/metrics").json()["proxy"]
        assert proxy["requests_total"] + proxy["coalesced_requests"] == size + 2
        assert (proxy["cache_frozen"], proxy["upstream_failures"]) == (0, 0)
        assert proxy["upstream_requests"] == backend.requests()
        assert get(addr, "/circuit").json()["state"] == "closed"
        engine.close()

    asyncio.run(main())


# A scope that filters keeps every fifth result the backend gives. Whether an entry answers a larger
# top_k is judged by what the backend gave, not by what the scope kept of it: (fill, results the
# backend has, ask) -> (status, results kept, backend requests in all).
KEPT_EVERY = 5
SCOPE = '[proxy.scope]\nseeds = ["kept"]\nmode = "filter"\n'
SCOPED_ROWS = [
    (10, 1000, 50, MISS, 10, 2),
    (10, 1000, 1000, MISS, 200, 2),
    (3, 1000, 10, MISS, 2, 2),
    (None, 1000, 20, MISS, 4, 2),
    (None, 1000, None, HIT, 2, 1),
    # the backend gave fewer than it was asked for: it had no more
    (50, 7, 1000, HIT, 2, 1),
    # a cut of a larger filtered list: the backend gave 10, so 5 is a part of it, and the cut holds
    # 2, where a fresh fetch of 5 would keep 1
    (10, 1000, 5, HIT, 2, 1),
]


def kept(n):
    return [f"bulk-{KEPT_EVERY * i}" for i in range(n)]


@pytest.mark.parametrize("fill,has,asked,status,n,requests", SCOPED_ROWS)
def test_what_the_scope_drops_does_not_read_as_the_backend_having_no_more(config, backend, fill, has, asked, status,
                                                                          n, requests):
    async def main():
        backend.script(mode="bulk", bulk_results=has, bulk_bytes=16, bulk_kept_every=KEPT_EVERY)
        engine = Engine(config(SCOPE))
        first = await ask(engine, fill)
        assert first.cache_status == MISS
        assert [r.id for r in first.results] == kept(-(-min(has, fill or 10) // KEPT_EVERY))
        answer = await ask(engine, asked)
        assert (answer.cache_status, [r.id for r in answer.results]) == (status, kept(n))
        assert backend.requests() == requests
        engine.close()

    asyncio.run(main())


def test_a_filtered_flight_does_not_answer_a_larger_ask_that_waited_for_it(config, backend):
    async def main():
        backend.script(mode="bulk", bulk_results=1000, bulk_bytes=16, bulk_kept_every=KEPT_EVERY, hold=True)
        engine = Engine(config(SCOPE), dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        leader = asyncio.ensure_future(engine.query(TEXT, top_k=4))
        await eventually(lambda: backend.stats()["held"] == 1, "the leader's request held")
        wide = asyncio.ensure_future(engine.query(TEXT, top_k=20))
        await eventually(lambda: b"\nquorvane_clients_active 2\n" in get(addr, "/metrics/prometheus").body,
                         "the wider ask in flight beside the leader's")
        backend.release()
        first, second = await asyncio.gather(leader, wide)
        assert [r.id for r in first.results] == kept(1)
        assert (second.cache_status, [r.id for r in second.results]) == (MISS, kept(4))
        assert backend.requests() == 2
        engine.close()

    asyncio.run(main())


def test_a_fused_entry_is_cut_in_its_fused_order(fakes, upstreams_engine):
    from test_engine_backends import ONLY_VECTORS, RUST, fusing

    engine, es, qdrant = fusing(fakes, upstreams_engine)

    async def main():
        fused = await engine.query("rust ownership python", top_k=3)
        assert [r.content for r in fused.results][:2] == [RUST, ONLY_VECTORS] and len(fused.results) == 3
        cut = await engine.query("rust ownership python", top_k=2)
        assert (cut.cache_status, [r.content for r in cut.results]) == (HIT, [RUST, ONLY_VECTORS])
        assert (es.requests(), qdrant.requests()) == (1, 1)
        engine.close()

    asyncio.run(main())
