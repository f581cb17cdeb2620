"""Fresh hits are answered at the call with an already-done future; everything else still
travels through the runtime. A future that is done when query() returns was answered inline."""
import asyncio
import json
import os
import random
import threading

import pytest

from conftest import FORK_WARNING, eventually
from obs_http import get
from quorvane import Engine, QuorvaneClient

HIT, MISS, STALE, FROZEN = 1, 2, 3, 4
ZERO = {"hits": 0, "misses": 0, "size": 0, "evictions": 0}


def run(coro):
    return asyncio.run(coro)


def delta(after, before):
    return {k: after[k] - before[k] for k in after}


def shape(answer):
    return (answer.cache_status, answer.generated_at, type(answer.took_ms),
            [(r.id, r.score, r.content, r.metadata_json, r.upstream_id) for r in answer.results])


def context_counts(addr, name):
    reply = get(addr, f"/contexts/{name}/stats")
    if reply.status == 404:
        return None
    stats = reply.json()
    return stats["hits"], stats["misses"], stats["queries"]


def test_a_hit_in_a_context_dropped_as_old_is_answered_inline_and_counted_anew(config):
    async def main():
        engine = Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        first = await engine.query("rust ownership", top_k=5, context="c0")
        assert (await engine.query("rust ownership", context="c0")).cache_status == HIT
        assert context_counts(addr, "c0") == (1, 1, 2)
        # Selecting enough other contexts drops c0 from the registry, its counts with it.
        for i in range(1, 13):
            await engine.query(f"filler {i}", context=f"c{i}")
        assert context_counts(addr, "c0") is None
        before = engine.stats()
        again = engine.query("rust ownership", top_k=5, context="c0")
        assert again.done()
        again = await again
        assert delta(engine.stats(), before) == dict(ZERO, hits=1)
        assert again.cache_status == HIT and shape(again)[1:] == shape(first)[1:]
        # Made again from zero, and made current, as a query naming an unknown context does.
        assert context_counts(addr, "c0") == (1, 0, 1)
        assert get(addr, "/contexts/current").json()["context"]["id"] == "c0"
        assert len(get(addr, "/contexts").json()["contexts"]) == 10
        engine.close()

    run(main())


def test_hits_across_more_context_names_than_the_registry_keeps_are_all_answered_inline(config, backend):
    # 24 names asked in turn: the registry keeps ten, so every hit names a context it has dropped.
    names = [f"agent-{i}" for i in range(24)]

    async def main():
        engine = Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        for n in names:
            await engine.query(f"question of {n}", context=n)
        calls = backend.requests()
        before = engine.stats()
        for round_ in range(2):
            for n in names:
                fut = engine.query(f"question of {n}", context=n)
                assert fut.done(), (round_, n)
                assert (await fut).cache_status == HIT
        assert delta(engine.stats(), before) == dict(ZERO, hits=2 * len(names))
        assert backend.requests() == calls
        # The current context and the eight selected before it, each made again by its last hit.
        assert get(addr, "/contexts/current").json()["context"]["id"] == names[-1]
        assert [context_counts(addr, n) for n in names[-9:]] == [(1, 0, 1)] * 9
        assert [context_counts(addr, n) for n in names[:-9]] == [None] * (len(names) - 9)
        engine.close()

    run(main())


def test_many_inline_hits_count_one_hit_each(config, backend):
    async def main():
        engine = Engine(config())
        first = await engine.query("vector databases")
        calls = backend.requests()
        before = engine.stats()
        futures = [engine.query("vector databases") for _ in range(50)]
        assert all(f.done() for f in futures)
        answers = [await f for f in futures]
        assert delta(engine.stats(), before) == dict(ZERO, hits=50)
        assert backend.requests() == calls
        assert all(shape(a)[1:] == shape(first)[1:] for a in answers)
        assert {a.cache_status for a in answers} == {HIT}

    run(main())


def test_inline_hits_compose_with_asyncio(config):
    async def main():
        engine = Engine(config())
        await engine.query("rust ownership")

        async def wrapped():
            return await engine.query("rust ownership")

        fut = engine.query("rust ownership")
        assert isinstance(fut, asyncio.Future) and not fut.cancel()
        answers = [
            await fut,
            *(await asyncio.gather(engine.query("rust ownership"), engine.query("rust ownership"))),
            await asyncio.wait_for(engine.query("rust ownership"), timeout=30),
            await asyncio.ensure_future(engine.query("rust ownership")),
            await asyncio.create_task(wrapped()),
            await asyncio.shield(engine.query("rust ownership")),
        ]
        assert [a.cache_status for a in answers] == [HIT] * 7
        assert engine.stats()["hits"] == 7

    run(main())


def test_other_answers_still_travel_through_the_runtime(config, backend):
    async def main():
        fresh = Engine(config(), ttl=3600)
        miss = fresh.query("rust ownership")
        assert not miss.done() and (await miss).cache_status == MISS
        skipped = fresh.query("rust ownership", skip_cache=True)
        assert not skipped.done() and (await skipped).cache_status == MISS

        stale = Engine(config(), ttl=0, stale_ttl=3600)
        await stale.query("rust ownership")
        again = stale.query("rust ownership")
        assert not again.done() and (await again).cache_status == STALE

        frozen = Engine(config(), ttl=0, stale_ttl=0)
        await frozen.query("rust ownership")
        backend.script(mode="fail", status=500)
        served = frozen.query("rust ownership")
        assert not served.done() and (await served).cache_status == FROZEN

        fresh.close()
        closed = fresh.query("rust ownership")
        assert not closed.done()
        with pytest.raises(RuntimeError, match="^engine is closed$"):
            await closed

    run(main())


def test_a_cached_answer_without_a_running_loop_still_raises_and_counts_nothing(config):
    engine = Engine(config())

    async def warm():
        await engine.query("rust ownership")
        assert engine.query("rust ownership").done()

    run(warm())
    before = engine.stats()
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.query("rust ownership")
    assert engine.stats() == before


def test_inline_hit_answers_from_the_entry_cached_now(config, backend):
    async def main():
        engine = Engine(config())
        # Each round the backend has another number of results for the text, so each round caches a
        # list of a different length, fetched for more than it holds: it answers any top_k.
        for top_k in (1, 3, 2, 3, 1, 2):
            backend.script(mode="bulk", bulk_results=top_k, bulk_bytes=40)
            miss = await engine.query("rust python caching", top_k=5)
            hit = await engine.query("rust python caching", top_k=5)
            assert (miss.cache_status, hit.cache_status) == (MISS, HIT)
            assert len(hit.results) == top_k and shape(hit)[1:] == shape(miss)[1:]
            engine.clear()

    run(main())


def test_a_loop_with_its_own_create_future_makes_the_inline_future(config):
    class CountingLoop(asyncio.SelectorEventLoop):
        made = 0

        def create_future(self):
            CountingLoop.made += 1
            return super().create_future()

    engine = Engine(config())

    async def main():
        await engine.query("rust ownership")
        before = CountingLoop.made
        fut = engine.query("rust ownership")
        assert fut.done() and CountingLoop.made == before + 1
        assert (await fut).cache_status == HIT
        done, _ = await asyncio.wait([engine.query("rust ownership")])
        assert [f.result().cache_status for f in done] == [HIT]

    loop = CountingLoop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


def test_many_distinct_cached_texts_each_answer_with_their_own_results(config):
    # Each text matches its own set of corpus documents at its own score (one word per document,
    # a score of matches over distinct words), so any answer served from another text's entry
    # shows. Far more texts than any per-text memo keeps, asked in a shuffled order.
    words = ["rust", "asyncio", "caching", "vector", "fusion"]

    def text(i):
        bits, pads = i % 31 + 1, i // 31
        chosen = [w.upper() if (i >> 3) & 1 else w for k, w in enumerate(words) if (bits >> k) & 1]
        pad = "päd" if i % 5 == 0 else "pad"
        return " ".join(chosen + [f"{pad}{i}-{j}" for j in range(pads + 1)])

    async def main():
        engine = Engine(config(), ttl=3600)
        texts = [text(i) for i in range(31 * 20)]
        first = {}
        for t in texts:
            first[t] = shape(await engine.query(t))[1:]
        assert len({repr(s[2]) for s in first.values()}) == len(texts)  # the result lists alone differ
        before = engine.stats()
        order = texts * 3
        random.Random(7).shuffle(order)
        for t in order:
            fut = engine.query(t)
            assert fut.done()
            answer = await fut
            assert answer.cache_status == HIT and shape(answer)[1:] == first[t], t
        assert delta(engine.stats(), before) == dict(ZERO, hits=len(order))

    run(main())


def test_inline_futures_belong_to_the_loop_running_at_the_call(config):
    engine = Engine(config())

    async def ask():
        fut = engine.query("rust ownership")
        assert fut.get_loop() is asyncio.get_running_loop()
        return (await fut).cache_status

    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        statuses = [loop.run_until_complete(ask()) for loop in (first, second, first, second, first)]
        statuses += [asyncio.run(ask()) for _ in range(2)]
        in_thread = []
        worker = threading.Thread(target=lambda: in_thread.append(asyncio.run(ask())))
        worker.start()
        worker.join(timeout=30)
        assert not worker.is_alive()
        statuses += in_thread + [first.run_until_complete(ask())]
    finally:
        first.close()
        second.close()
    assert statuses == [MISS] + [HIT] * 8
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.query("rust ownership")


def test_a_thread_that_ends_leaves_no_loop_behind(config):
    # What the module remembers of a thread's running loop goes with the thread.
    import gc
    import weakref

    engine = Engine(config())

    async def first():
        await engine.query("warm text")

    run(first())
    refs = []

    def worker():
        loop = asyncio.new_event_loop()

        async def ask():
            for _ in range(3):
                await engine.query("warm text")

        loop.run_until_complete(ask())
        loop.close()
        refs.append(weakref.ref(loop))

    t = threading.Thread(target=worker)
    t.start()
    t.join(10)
    assert not t.is_alive()
    gc.collect()
    assert refs and refs[0]() is None, "an ended thread's loop is still held"


def test_each_hit_answers_with_its_own_entry_across_clears_and_replacements(config, backend):
    # Every round caches a list of another length under the same text (the backend has that many
    # results for it), dropping the entry before (clear) or replacing it (skip_cache stores the new
    # answer over the old): an entry that takes a dropped one's place in memory must never be served
    # with what was made for it.
    rng = random.Random(11)

    async def main():
        engine = Engine(config(), ttl=3600)
        top_k = 0
        for round_ in range(300):
            top_k = rng.choice([k for k in range(1, 6) if k != top_k])
            backend.script(mode="bulk", bulk_results=top_k, bulk_bytes=40, bulk_metadata=True)
            if round_ % 2:
                engine.clear()
                fresh = await engine.query("rust python caching vector fusion", top_k=5)
            else:
                fresh = await engine.query("rust python caching vector fusion", top_k=5, skip_cache=True)
            hit = engine.query("rust python caching vector fusion", top_k=5)
            assert hit.done(), round_
            hit = await hit
            assert (fresh.cache_status, hit.cache_status) == (MISS, HIT), round_
            assert len(hit.results) == top_k and shape(hit)[1:] == shape(fresh)[1:], round_

    run(main())


def malloc_in_use():
    """Bytes handed out and not had back: by the C allocator (every arena and mapped chunk) and by
    the heap the cache keeps its entries, tables and queues in."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("the C library has no mallinfo2")
    libc.mallinfo2.restype = MallInfo2

    def in_use():
        info = libc.mallinfo2()
        cache = Engine._memory_return()
        return info.uordblks + info.hblkhd + cache["cache_heap_blocks"] + cache["cache_heap_pages"]

    # An allocator put in front of the C library's (a sanitizer's) answers mallinfo2 with zeros.
    before = in_use()
    probe = ctypes.create_string_buffer(4 << 20)
    counted = in_use() - before >= 4 << 20
    del probe
    if not counted:
        pytest.skip("the allocator in use does not report its bytes through mallinfo2")
    return in_use()


@pytest.mark.parametrize("how", ["cleared", "evicted", "engine dropped"])
def test_memory_served_as_hits_goes_with_the_entries(config, backend, how):
    # 100 texts answered with 10 results of 20 KB: some 20 MB of entries, each served as a hit.
    # When the entries go, all the hits made of them must go too; a memo of served entries or of
    # their results that outlives them keeps the process above any budget the user set.
    import gc

    backend.script(mode="bulk", bulk_results=10, bulk_bytes=20_000)
    texts = [f"served entries probe {i}" for i in range(100)]
    mb = 1 << 20

    async def main():
        # A 2 MiB budget holds about ten of these entries. Each text is asked once to leave its
        # key in the ghost queue, then again, which brings it into the main queue, and then hit;
        # the main queue's older entries go as later texts come in.
        engine = Engine(config(), ttl=3600, max_memory="2MiB" if how == "evicted" else "256MiB")
        await engine.query("warm-up")  # threads, connections and pools made before the baseline
        engine.clear()
        gc.collect()
        before = malloc_in_use()
        if how == "evicted":
            for t in texts:
                await engine.query(t)
        for t in texts:
            await engine.query(t)
            await engine.query(t)
        # Most texts are served as hits; the eviction queues may let a few entries go first.
        assert engine.stats()["hits"] >= len(texts) * 8 // 10
        if how == "cleared":
            engine.clear()
        elif how == "engine dropped":
            engine.close()
            del engine
        gc.collect()
        return malloc_in_use() - before

    held = run(main())
    # Dropped: little beyond a few MB of other state (the budget case keeps its 2 MB of entries).
    # Kept past the entries: some 20 MB of what the hits were served from.
    assert held < 8 * mb, f"{held / mb:.1f} MB still held after the entries went ({how})"


def test_a_hit_holds_nothing_beyond_its_entry(config, backend):
    # 100 texts answered with 10 results of 20 KB: some 20 MB of entries. Serving each as a hit,
    # and keeping every hit's answer and its result objects, must add no second copy of what the
    # cache keeps (a conversion, a memo): the budget the user sets bounds the process only if
    # hits add just their small objects. The answers kept still show their results after the
    # entries have left the cache and the engine is gone; dropping them gives everything back.
    import gc

    backend.script(mode="bulk", bulk_results=10, bulk_bytes=20_000)
    texts = [f"hit memory probe {i}" for i in range(100)]
    mb = 1 << 20

    async def main():
        engine = Engine(config(), ttl=3600)
        await engine.query("warm-up")  # threads, connections and pools made before the baseline
        await engine.query("warm-up")
        engine.clear()
        gc.collect()
        before = malloc_in_use()
        for t in texts:
            await engine.query(t)
        gc.collect()
        cached = malloc_in_use() - before
        kept = []
        for t in texts:
            answer = await engine.query(t)
            assert answer.cache_status == HIT
            kept.append((answer, answer.results, answer.results[3].content))
        gc.collect()
        hits = malloc_in_use() - before - cached - sum(len(c) for _, _, c in kept)
        engine.clear()
        engine.close()
        return before, cached, hits, kept

    before, cached, hits, kept = run(main())
    gc.collect()
    assert cached > 15 * mb, f"{cached / mb:.1f} MB: the entries were not all cached"
    assert hits < 2 * mb, f"{hits / mb:.1f} MB held by 100 hits on {cached / mb:.1f} MB of entries"
    for t, (answer, results, content) in zip(texts, kept):
        assert [r.id for r in answer.results] == [f"bulk-{i}" for i in range(10)]
        assert [r.id for r in results] == [f"bulk-{i}" for i in range(10)]
        assert results[3].content == content and content.startswith(t) and len(content) == 20_000
        assert (results[0].metadata_json, results[0].upstream_id) == (None, "default")
    del kept, answer, results
    gc.collect()
    left = malloc_in_use() - before
    assert left < 4 * mb, f"{left / mb:.1f} MB still held once the answers were dropped"


def test_a_miss_answer_is_the_entry_it_stored(config, backend):
    # 100 texts answered with 10 results of 20 KB, each asked once (a miss) and its answer kept:
    # some 20 MB of entries. The answers must show the entries the misses stored, not a second
    # copy of the results beside them, or a caller keeping its answers doubles what the budget
    # bounds. The answers still read right, and dropping them with the cache gives everything back.
    import gc

    backend.script(mode="bulk", bulk_results=10, bulk_bytes=20_000, bulk_metadata=True)
    texts = [f"miss memory probe {i}" for i in range(100)]
    mb = 1 << 20

    async def main():
        engine = Engine(config(), ttl=3600)
        await engine.query("warm-up")  # threads, connections and pools made before the baseline
        engine.clear()
        gc.collect()
        before = malloc_in_use()
        kept = []
        for t in texts:
            answer = await engine.query(t)
            assert answer.cache_status == MISS
            kept.append(answer)
        gc.collect()
        held = malloc_in_use() - before
        assert engine.stats()["size"] == len(texts)
        engine.clear()
        engine.close()
        return before, held, kept

    before, held, kept = run(main())
    gc.collect()
    entries = len(texts) * 10 * 20_000
    assert held < entries + 4 * mb, f"{held / mb:.1f} MB held by {entries / mb:.1f} MB of kept misses"
    for t, answer in zip(texts, kept):
        results = answer.results
        assert [r.id for r in results] == [f"bulk-{i}" for i in range(10)]
        assert results[3].content.startswith(t) and len(results[3].content) == 20_000
        assert json.loads(results[3].metadata_json) == {"query": t, "rank": 3}
    del kept, answer, results
    gc.collect()
    left = malloc_in_use() - before
    assert left < 4 * mb, f"{left / mb:.1f} MB still held once the answers were dropped"


def coalesced(addr):
    """How many callers have joined a flight of another caller, from the engine's dashboard."""
    return get(addr, "/metrics").json()["proxy"]["coalesced_requests"]


def test_callers_of_one_flight_hold_one_answer(config, backend):
    # 50 callers of one query in flight, answered with 10 results of 20 KB (some 200 KB): every
    # caller's answer shows the flight's one answer. A copy per caller would hold some 10 MB for
    # what the backend sent once.
    import gc

    backend.script(mode="bulk", bulk_results=10, bulk_bytes=20_000)
    mb = 1 << 20

    async def main():
        engine = Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        await engine.query("warm-up")  # threads, connections and pools made before the baseline
        await engine.query("warm-up")
        engine.clear()
        joined = coalesced(addr)
        requests = backend.requests()
        gc.collect()
        before = malloc_in_use()
        # Held at the backend until every caller has joined the flight.
        backend.script(hold=["one flight"])
        flight = [engine.query("one flight") for _ in range(50)]
        await eventually(lambda: coalesced(addr) == joined + 49, "49 callers joining the flight")
        backend.release()
        answers = await asyncio.gather(*flight)
        kept = [(a, a.results) for a in answers]
        gc.collect()
        held = malloc_in_use() - before
        assert backend.requests() - requests == 1
        engine.close()
        return held, kept

    held, kept = run(main())
    assert {a.cache_status for a, _ in kept} == {MISS}
    for _, results in kept:
        assert [r.id for r in results] == [f"bulk-{i}" for i in range(10)]
        assert results[9].content.startswith("one flight ") and len(results[9].content) == 20_000
    # The cache's entry and the flight's answer, each some 200 KB, and 50 answers' small objects.
    assert held < 3 * mb, f"{held / mb:.1f} MB held by 50 callers of one flight of a 0.2 MB answer"


def test_answers_kept_past_their_entries_show_what_they_showed(config):
    # A miss's answer, a hit's and a coalesced follower's each show their results where the
    # engine held them; clearing the cache and closing the engine must not change what they show.
    async def main():
        engine = Engine(config(), ttl=3600)
        miss = await engine.query("rust ownership", top_k=3)
        hit = await engine.query("rust ownership", top_k=3)
        together = await asyncio.gather(*(engine.query("vector databases semantic") for _ in range(5)))
        seen = [shape(a) for a in [miss, hit, *together]]
        engine.clear()
        engine.close()
        return seen, [miss, hit, *together]

    seen, answers = run(main())
    import gc

    gc.collect()
    assert [shape(a) for a in answers] == seen
    assert seen[0][0] == MISS and seen[1][0] == HIT and seen[0][3] and seen[0][3] == seen[1][3]
    assert any(m is not None for *_, m, _ in seen[0][3])  # metadata written as JSON text


def values(result):
    return (result.id, result.score, result.content, result.metadata_json, result.upstream_id)


def engine_answers(road, config, backend):
    """`answers(texts)`: the answers of `road` for those texts from a new engine, whose cache is
    then cleared and which is then closed and dropped."""

    async def ask(texts):
        engine = Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        answers = []
        for t in texts:
            if road == "hit":
                await engine.query(t)
            if road != "coalesced follower":
                answers.append(await engine.query(t))
                continue
            # Held at the backend until every caller has joined the one flight; the leader's
            # answer is kept with the followers'.
            backend.script(hold=[t])
            before = coalesced(addr)
            flight = [engine.query(t) for _ in range(4)]
            await eventually(lambda: coalesced(addr) == before + 3, "three callers joining the flight")
            backend.release()
            answers += await asyncio.gather(*flight)
        expected = {"miss": MISS, "hit": HIT, "coalesced follower": MISS}[road]
        assert {a.cache_status for a in answers} == {expected}
        engine.clear()
        engine.close()
        return answers

    return lambda texts: run(ask(texts))


def client_answers(svc, pb):
    """`answers(texts)`: client replies for those texts, of the engine roads' shape, from a new
    client that is then dropped."""

    def ask(texts):
        client = QuorvaneClient(svc.url)
        answers = []
        for t in texts:
            content = ((t + " ") * 20_000)[:20_000]
            svc.reply("/quorvane.v1.SearchService/Query", pb.QueryResponse(cache_status=MISS, results=[
                pb.SearchResult(id=f"{t}-{i}", score=1.0 / (i + 1), content=content,
                                metadata_json=json.dumps({"query": t, "rank": i}).encode(), upstream_id=f"up {t}")
                for i in range(10)]))
            answers.append(client.query(t))
        return answers

    return ask


@pytest.mark.skipif(not hasattr(os, "fork"), reason="reads in a forked child")
@pytest.mark.filterwarnings(f"ignore:{FORK_WARNING}:DeprecationWarning")
@pytest.mark.parametrize("road", ["miss", "hit", "coalesced follower", "client reply"])
def test_results_kept_alone_show_what_they_showed(config, backend, svc, pb, road):
    # Result objects kept without their answer, past the cache entry, the engine or the client
    # they came from: each holds what it shows. The memory let go of meanwhile is taken again by
    # answers of the same shape for other texts (and by blocks of similar sizes), so a result
    # that showed it without holding it would show theirs, or garbage.
    import gc

    backend.script(mode="bulk", bulk_results=10, bulk_bytes=20_000, bulk_metadata=True)
    answers_to = client_answers(svc, pb) if road == "client reply" else engine_answers(road, config, backend)
    answers = answers_to(["kept alone"])
    kept = [r for a in answers for r in a.results]
    seen = [values(r) for r in kept]
    assert len(kept) == 10 * len(answers) and seen[0][2].startswith("kept alone ")
    assert json.loads(seen[3][3]) == {"query": "kept alone", "rank": 3}
    del answers
    gc.collect()
    others = answers_to([f"taking its place {i}" for i in range(8)])
    blocks = [bytes([0x41]) * n for n in range(100, 24_000, 100) for _ in range(4)]
    # Read first in a forked child: a result showing freed memory may crash its reader, which
    # must fail this test rather than end the whole run.
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if [values(r) for r in kept] == seen else 3)
        except BaseException:  # noqa: BLE001 - the reading itself failed
            os._exit(4)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    assert code == 0, {3: "the results show other values", 4: "reading the results raised"}.get(
        code, f"reading the results ended the process ({code})")
    assert [values(r) for r in kept] == seen
    assert all(r.content.startswith("taking its place ") for a in others for r in a.results)
    del blocks


def test_a_closed_loop_is_not_kept_for_the_thread_that_ran_it(config):
    # The thread lives on after its loop closed (here: the test's own thread); what the module
    # remembers of the thread's running loop must not keep that loop alive.
    import gc
    import weakref

    engine = Engine(config())

    async def ask():
        for _ in range(3):
            await engine.query("warm text")
        return weakref.ref(asyncio.get_running_loop())

    for _ in range(3):
        loop_ref = run(ask())
        gc.collect()
        assert loop_ref() is None, "a closed loop is still held"

    async def again():
        fut = engine.query("warm text")
        assert fut.done() and fut.get_loop() is asyncio.get_running_loop()
        return (await fut).cache_status

    assert run(again()) == HIT


@pytest.mark.parametrize("text", ["rust ownership\v", "rust\fownership"])
def test_texts_the_road_refuses_stay_refused_when_their_key_is_cached(config, text):
    # The cache key of these texts is that of "rust ownership" once normalised, but the road
    # refuses them; a memo of keys must not answer them from the cached entry.
    async def main():
        engine = Engine(config())
        await engine.query("rust ownership")
        assert engine.query("rust ownership").done()
        for _ in range(2):
            with pytest.raises(RuntimeError, match=r"^query: status 400$"):
                await engine.query(text)

    run(main())
