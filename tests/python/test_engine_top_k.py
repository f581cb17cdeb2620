"""One cached entry serves queries asking different top_k: each answer holds what its own caller asked
for, never more, and never fewer than the backend would give, whoever filled the entry or the flight."""
import asyncio

import pytest

from conftest import eventually
from obs_http import get
from quorvane import Engine

HIT, MISS, STALE, FROZEN = 1, 2, 3, 4
TEXT = "agents share one cache"
FRESH, STALE_ONLY, EXPIRED = dict(ttl=3600), dict(ttl=0, stale_ttl=3600), dict(ttl=0, stale_ttl=0)


def ids(n):
    return [f"bulk-{i}" for i in range(n)]


def ask(engine, top_k):
    return engine.query(TEXT) if top_k is None else engine.query(TEXT, top_k=top_k)


# The backend ranks `has` results and answers the first top_k of them (10 when asked for none, and
# for 0). Each row fills the entry with one top_k, then asks with another:
# (fill, has, ask, windows, backend down for the ask) -> (status, results, backend requests in all)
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
]


@pytest.mark.parametrize("fill,has,asked,windows,down,status,n,requests", ROWS)
def test_an_entry_answers_each_top_k_with_what_it_asked_for(config, backend, fill, has, asked, windows, down,
                                                            status, n, requests):
    async def main():
        backend.script(mode="bulk", bulk_results=has, bulk_bytes=16)
        engine = Engine(config(), **windows)
        first = await ask(engine, fill)
        filled = min(has, 10 if not fill else fill)
        assert (first.cache_status, [r.id for r in first.results]) == (MISS, ids(filled))
        if down:
            backend.script(mode="fail", status=503)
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
        await eventually(lambda: get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 4,
                         "four followers on the leader's flight")
        backend.release()
        answers = await asyncio.gather(leader, *followers)
        got = [(a.cache_status, [r.id for r in a.results]) for a in answers]
        assert got == [(MISS, ids(3)), (MISS, ids(20)), (MISS, ids(10)), (MISS, ids(1)), (MISS, ids(3))]
        # The flight answered 3, 1 and 3; 20 and the ask for none went on to the backend, together or
        # one after the other, so no awaiter was lost or left waiting.
        assert backend.requests() in (2, 3)
        assert get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 4
        # Identical asks still share one backend request.
        backend.reset()
        backend.script(mode="bulk", bulk_results=50, bulk_bytes=16, hold=True)
        same = [asyncio.ensure_future(engine.query("one more " + TEXT, top_k=5)) for _ in range(20)]
        await eventually(lambda: get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 23,
                         "nineteen more followers")
        backend.release()
        assert {tuple(r.id for r in a.results) for a in await asyncio.gather(*same)} == {tuple(ids(5))}
        assert backend.requests() == 1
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
