"""Engine queries against the fake own-protocol backend: serving states, coalescing, errors,
statistics, closing and cancellation."""
import asyncio
import collections
import json
import os
import re
import sys

import blake3
import pytest

from conftest import eventually, run_script
from obs_http import get
from quorvane import Engine

HIT, MISS, STALE, FROZEN = 1, 2, 3, 4


def run(coro):
    return asyncio.run(coro)


async def wait_held(backend, n=1):
    await eventually(lambda: backend.stats()["held"] >= n, f"{n} held backend request(s)")


def test_miss_hit_stale_frozen(config, backend):
    async def main():
        fresh = Engine(config(), ttl=3600)
        assert [(await fresh.query("rust ownership")).cache_status for _ in range(2)] == [MISS, HIT]
        stale = Engine(config(), ttl=0, stale_ttl=3600)
        assert [(await stale.query("rust ownership")).cache_status for _ in range(2)] == [MISS, STALE]
        frozen = Engine(config(), ttl=0, stale_ttl=0)
        assert (await frozen.query("rust ownership")).cache_status == MISS
        backend.script(mode="fail", status=500)
        answer = await frozen.query("rust ownership")
        assert answer.cache_status == FROZEN and answer.results[0].id == "doc-rust"

    run(main())


def test_answer_conversion(config):
    async def main():
        engine = Engine(config())
        answer = await engine.query("rust python caching", top_k=5)
        by_id = {r.id: r for r in answer.results}
        assert by_id["doc-rust"].metadata_json == '{"a":1,"b":2,"topic":"rust"}'
        # every hit is stamped with the pool member that produced it
        assert {r.upstream_id for r in answer.results} == {"default"}
        assert by_id["doc-cache"].metadata_json is None
        # answers merged by the cascade carry no generation time
        assert isinstance(answer.took_ms, int) and answer.generated_at == 0
        assert all(isinstance(r.score, float) for r in answer.results)

    run(main())


def test_failure_statuses_become_runtime_errors(config, backend):
    async def main():
        engine = Engine(config())
        for kwargs in (dict(q="   "), dict(q="x", top_k=1001), dict(q="a\x00b")):
            with pytest.raises(RuntimeError, match=r"^query: status 400$"):
                await engine.query(**kwargs)
        backend.script(mode="fail", status=503)
        with pytest.raises(RuntimeError, match=r"^query: status 502$"):
            await engine.query("nothing cached")
        backend.script(mode="garbage")
        with pytest.raises(RuntimeError, match=r"^query: status 502$"):
            await engine.query("garbage answer")
        no_upstream = Engine(config(upstream=False))
        with pytest.raises(RuntimeError, match=r"^query: status 503$"):
            await no_upstream.query("anything")

    run(main())


# The backend's answer (valid JSON) under Content-Length lines as given, "{answer}" being its length
# and "{sent}" that with the tail sent after it: lengths that disagree, or one that is not a number,
# fail the query as a broken answer does, rather than the first of the lengths' worth of bytes being
# answered and cached; one length given twice, or listed twice, is that length.
@pytest.mark.parametrize("lengths,tail,status", [
    (["{sent}", "{answer}"], "#" * 1000, 502),
    (["{answer}, {sent}"], "#" * 1000, 502),
    (["{answer}abc"], "", 502),
    (["{answer}", "{answer}"], "", 200),
    (["{answer}, {answer}"], "", 200),
], ids=["two lines that disagree", "a list that disagrees", "a length and rubbish", "one length twice",
        "one length listed twice"])
def test_an_answer_whose_lengths_disagree_fails_the_query(config, backend, lengths, tail, status):
    async def main():
        engine = Engine(config(), ttl=3600)
        backend.script(lengths=lengths, tail=tail)
        if status == 502:
            with pytest.raises(RuntimeError, match=r"^query: status 502$"):
                await engine.query("rust ownership")
        else:
            assert (await engine.query("rust ownership")).results[0].id == "doc-rust"
        backend.reset()
        again = await engine.query("rust ownership")
        assert (again.cache_status, again.results[0].id) == (MISS if status == 502 else HIT, "doc-rust")

    run(main())


def test_query_argument_errors_raise_at_the_call(config):
    engine = Engine(config())
    cases = [
        (lambda: engine.query(), TypeError, "Engine.query() missing 1 required positional argument: 'q'"),
        (lambda: engine.query("q", skip_cache=None), TypeError, None),
        (lambda: engine.query("q", top_k=-1), OverflowError, None),
        (lambda: engine.query("q", semantic="yes"), TypeError, None),
        (lambda: engine.query(1), TypeError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text:
            assert str(info.value) == text
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.query("q")


def test_identical_concurrent_queries_make_one_backend_request(config, backend):
    async def main():
        engine = Engine(config(), dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        backend.script(hold=True)
        tasks = [asyncio.ensure_future(engine.query("vector databases")) for _ in range(20)]
        await wait_held(backend)
        # The other nineteen join the leader's flight while its request is still held.
        await eventually(lambda: get(addr, "/metrics").json()["proxy"]["coalesced_requests"] == 19,
                         "nineteen followers on the leader's flight")
        assert backend.stats()["held"] == 1
        backend.release()
        answers = await asyncio.gather(*tasks)
        assert backend.requests() == 1
        # Followers are answered with the leader's response, cache status included.
        assert {a.cache_status for a in answers} == {MISS}
        assert len({tuple(r.id for r in a.results) for a in answers}) == 1 and answers[0].results

    run(main())


def test_skip_cache_always_reaches_the_backend(config, backend):
    async def main():
        engine = Engine(config())
        for _ in range(3):
            assert (await engine.query("rust", skip_cache=True)).cache_status == MISS
        assert backend.requests() == 3

    run(main())


# Every White_Space code point: the key's normalisation trims these at both ends of the key text
# and collapses each run of them into one space, after full lower-casing.
WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000]))


def normalised(text):
    return re.sub(f"[{re.escape(WHITE_SPACE)}]+", " ", text.strip(WHITE_SPACE).lower())


def expected_key(context, text):
    """The key's hex worked out here: BLAKE3 of the normalised key text "ctx:{context}:{text}";
    for a context holding k colons, of "ctx/{k}:" and that text after its "ctx:"."""
    n = normalised(f"ctx:{context}:{text}")
    k = context.count(":")
    return blake3.blake3((n if k == 0 else f"ctx/{k}:{n[4:]}").encode()).hexdigest()


def the_entries(engine):
    """(key text, context, key hex) of every entry, as the cache route shows them."""
    doc = get(engine.dashboard_addr(), "/cache/entries").json()
    return sorted((e["query_text"], e["context_id"], e["hash"]) for e in doc["entries"])


# Asks whose key texts are one, split at different colons: a context named with a colon and one
# that is not, and a named context against the default one ("global").
@pytest.mark.parametrize("first,second,first_hex,second_hex", [
    (("a:b", "c"), ("a", "b:c"), "97eda3673d42e19b0c60ea112f96379a78ad2961e2896748db2823532eb09794",
     "9067b2fab36e086f397b711d00461badd2426ecf1f5a35c3eeff0e8cc95a3f7c"),
    (("global:x", "y"), (None, "x:y"), "0514a274c9eea359d192bd83d0f2d584ac46e241141ce069253309cf664218e8",
     "7562258037cd81fa5e2d7f83703036d2f14234a205d490587fddf9600fb0d4c1"),
], ids=["a:b asking c, a asking b:c", "global:x asking y, the default context asking x:y"])
def test_two_contexts_never_share_an_entry(config, backend, first, second, first_hex, second_hex):
    async def main():
        async with Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0") as engine:
            # Each answer names the text it was made for.
            backend.script(mode="bulk", bulk_results=1, bulk_bytes=40, bulk_metadata=True)
            seen = []
            for context, text in (first, second, first, second):
                answer = await engine.query(text, context=context)
                seen.append((answer.cache_status, json.loads(answer.results[0].metadata_json)["query"]))
            assert seen == [(MISS, first[1]), (MISS, second[1]), (HIT, first[1]), (HIT, second[1])]
            assert backend.stats()["queries"] == [first[1], second[1]]
            assert engine.stats()["size"] == 2
            # Both keep the one key text as their label; their keys differ, and the key of the
            # context without a colon is what it always was.
            label = f"ctx:{first[0]}:{first[1]}"
            second_context = second[0] or "global"
            assert the_entries(engine) == sorted([(label, first[0], first_hex), (label, second_context, second_hex)])
            assert expected_key(*first) == first_hex and expected_key(second_context, second[1]) == second_hex

    run(main())


# Contexts without a colon, the default one among them: each key is the BLAKE3 of its normalised
# key text, as it has always been; a few are written out as well (b3sum of the text in the comment).
ORDINARY_KEYS = [
    # ctx:global:rust ownership
    (None, "rust ownership", "fb3d5f0f38697a1e98263ffad92f6ad24453773ae36a9afe184e211ef84da543"),
    # ctx:docs:hello world
    ("docs", "Hello   World", "63a6dfe78b1e956e76c7c3cdc7b84b1dedf844bfb56252a80a4697092d4b6cfd"),
    ("Docs", "hello world\u00a0", "63a6dfe78b1e956e76c7c3cdc7b84b1dedf844bfb56252a80a4697092d4b6cfd"),
    ("a", "b:c", "9067b2fab36e086f397b711d00461badd2426ecf1f5a35c3eeff0e8cc95a3f7c"),  # ctx:a:b:c
    # ctx:research-team: vector databases
    ("Research-Team", "  Vector\tDatabases \n", "858bd5b45fbaad96eba11549d25ca90f9d644011e46dd008b46520efca1836d1"),
    ("tenant 42", "Straße ΟΔΟΣ\u3000", None),
    ("ΟΔΟΣ", "Straße", None),
    ("\u00a0Team\u2003 Search ", "İstanbul", None),
    ("", "an empty context", None),
    ("global", "x:y:z", None),
]


def test_ordinary_contexts_keep_their_keys(config, backend):
    async def main():
        async with Engine(config(), ttl=3600, dashboard_listen="127.0.0.1:0") as engine:
            backend.script(mode="bulk", bulk_results=1, bulk_bytes=40)
            for context, text, pinned in ORDINARY_KEYS:
                engine.clear()
                assert (await engine.query(text, context=context)).cache_status == MISS
                named = "global" if context is None else context
                entries = the_entries(engine)
                assert [(t, c) for t, c, _ in entries] == [(f"ctx:{named}:{text}", named)]
                assert entries[0][2] == expected_key(named, text), (context, text)
                if pinned:
                    assert entries[0][2] == pinned, (context, text)
            assert backend.requests() == len(ORDINARY_KEYS)

    run(main())


# Asks that differ only in case and White_Space share their context's entry, whether or not its
# name holds a colon.
SHARING_ASKS = [
    [("Docs", "Hello World"), ("docs", "hello   world "), ("DOCS", "Hello\u00a0World\n")],
    [("Tenant:42", "Hello World"), ("tenant:42", "hello\tworld\n"), ("TENANT:42", "HELLO WORLD")],
    [("team : search", "x:y"), ("Team  :\tSearch", "X:Y"), ("team\u00a0:\u3000search", "x:y ")],
    [("org:acme:research", "Rank Fusion"), ("ORG:Acme:Research", "rank  fusion")],
]


def test_asks_alike_in_one_context_share_its_entry(config, backend):
    async def main():
        engine = Engine(config(), ttl=3600)
        for asks in SHARING_ASKS:
            statuses = [(await engine.query(text, context=context)).cache_status for context, text in asks]
            assert statuses == [MISS] + [HIT] * (len(asks) - 1), asks
        assert backend.requests() == engine.stats()["size"] == len(SHARING_ASKS)

    run(main())


def test_stats_clear_and_close(config):
    async def main():
        engine = Engine(config())
        assert list(engine.stats().items()) == [("hits", 0), ("misses", 0), ("size", 0), ("evictions", 0)]
        await engine.query("rust")
        await engine.query("rust")
        assert engine.stats() == {"hits": 1, "misses": 1, "size": 1, "evictions": 0}
        assert engine.clear() is None
        assert engine.stats() == {"hits": 1, "misses": 1, "size": 0, "evictions": 0}
        assert engine.close() is None
        with pytest.raises(RuntimeError, match="^engine is closed$"):
            await engine.query("rust")
        engine.close()
        engine.clear()
        assert engine.stats()["hits"] == 1

    run(main())


def test_max_entries_limits_the_cache(config):
    async def main():
        engine = Engine(config(), max_entries=2)
        for i in range(6):
            await engine.query(f"rust query {i}")
        assert engine.stats()["size"] <= 2

    run(main())


def test_a_new_text_asked_again_in_a_full_cache_is_a_hit(config, backend):
    # A full cache whose every entry was read, then new texts each asked twice in a row, as an
    # agent repeats a query: each second ask is served from the cache, so each new text reaches
    # the backend once.
    async def main():
        engine = Engine(config(), max_entries=100, ttl=3600)
        old = [f"read entry {i}" for i in range(100)]
        new = [f"new text {i}" for i in range(200)]
        for text in old + old:
            await engine.query(text)
        second = {}
        for text in new:
            await engine.query(text)
            second[text] = (await engine.query(text)).cache_status
        assert [text for text in new if second[text] != HIT] == []
        asked = collections.Counter(backend.stats()["queries"])
        assert asked == collections.Counter(old + new)
        assert {k: engine.stats()[k] for k in ("hits", "misses", "size")} == {"hits": 300, "misses": 300, "size": 100}

    run(main())


def test_async_with_closes_and_propagates(config):
    async def main():
        async with Engine(config()) as engine:
            assert type(engine) is Engine
            await engine.query("rust")
        with pytest.raises(RuntimeError, match="engine is closed"):
            await engine.query("rust")
        with pytest.raises(KeyError):
            async with Engine(config()):
                raise KeyError("body")
        assert await Engine(config()).__aexit__(None, None, None) is False

    run(main())


def test_cancelled_query_still_fills_the_cache_and_the_loop_keeps_running(config, backend):
    async def main():
        engine = Engine(config())
        backend.script(hold=["semantic search"])
        task = asyncio.ensure_future(engine.query("semantic search"))
        await wait_held(backend)
        ticks = 0
        for _ in range(10):  # the loop runs while the query waits on the backend
            await asyncio.sleep(0)
            ticks += 1
        assert ticks == 10 and not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await cancel_landed(task)
        # Work that gave up once its caller was gone would have done so by now: the engine has
        # since answered a whole query through the same backend, while this one stayed held.
        assert (await engine.query("vector databases")).cache_status == MISS
        assert backend.stats()["held"] == 1
        backend.release()
        await eventually(lambda: engine.stats()["size"] == 2, "the abandoned query's answer in the cache")
        assert [(await engine.query(q)).cache_status for q in ("semantic search", "vector databases")] == [HIT, HIT]
        assert backend.requests() == 2

    run(main())


async def cancel_landed(future):
    """Returns once every done callback the future had when it was cancelled has run: the
    module's own, which tells the work its caller is gone, comes before this one."""
    landed = asyncio.Event()
    future.add_done_callback(lambda _f: landed.set())
    await asyncio.wait_for(landed.wait(), 10)


# How the caller gives up on the awaitable: it cancels it, the task awaiting it is cancelled, or
# wait_for times out around it.
CANCELLERS = ["future", "task", "wait_for"]


@pytest.mark.parametrize("held_first", [True, False], ids=["at-the-backend", "before-the-backend"])
@pytest.mark.parametrize("how", CANCELLERS)
def test_abandoned_query_runs_to_its_end_and_fills_the_cache(config, backend, how, held_first):
    """The backend holds the request until the cancel has landed; the answer it then gives is
    still stored, and the next identical query is a hit."""

    async def main():
        engine = Engine(config())
        backend.script(hold=["semantic search"])
        future = engine.query("semantic search")
        if how == "future":
            if held_first:
                await wait_held(backend)
            future.cancel()
        elif how == "task":
            async def waiter():
                return await future
            task = asyncio.ensure_future(waiter())
            await asyncio.sleep(0)  # the task now awaits the future
            if held_first:
                await wait_held(backend)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            if held_first:
                await wait_held(backend)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(future, 0)
        assert future.cancelled()
        await cancel_landed(future)
        await wait_held(backend)  # the work reached the backend all the same
        assert engine.stats()["size"] == 0
        # A whole query through the same engine and backend while the abandoned one stays held.
        assert (await engine.query("vector databases")).cache_status == MISS
        assert backend.stats()["held"] == 1
        backend.release()
        await eventually(lambda: engine.stats()["size"] == 2, "the abandoned query's answer in the cache")
        assert backend.requests() == 2
        again = await engine.query("semantic search")
        assert again.cache_status == HIT and again.results

    run(main())


def _run_script(code, backend_url):
    return run_script(code, dict(os.environ, QV_BACKEND=backend_url))


def test_interpreter_exit_with_queries_in_flight(config, backend):
    backend.script(delay_ms=300)
    code = f"""
        import asyncio, quorvane
        async def main():
            e = quorvane.Engine({config()!r})
            for i in range(8):
                asyncio.ensure_future(e.query(f"rust {{i}}"))
            await asyncio.sleep(0.05)
        asyncio.run(main())
        print("exited")
    """
    out = _run_script(code, backend.url)
    assert (out.returncode, out.stderr) == (0, "")  # nothing printed: no traceback of any thread or callback
    assert out.stdout.strip() == "exited"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
def test_fork_child_gets_a_clear_error(config):
    code = f"""
        import asyncio, os, quorvane
        e = quorvane.Engine({config()!r})
        async def ask():
            return await e.query("rust")
        asyncio.run(ask())
        pid = os.fork()
        if pid == 0:
            try:
                e.query("rust")
                os._exit(3)
            except RuntimeError as err:
                if "fork" not in str(err):
                    os._exit(4)
            # a new engine in the child works on runtimes of its own
            child = quorvane.Engine({config()!r})
            async def ask_child():
                return await child.query("python asyncio")
            os._exit(0 if asyncio.run(ask_child()).cache_status == 2 else 5)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        print(asyncio.run(ask()).cache_status)
    """
    out = _run_script(code, "")
    assert (out.returncode, out.stderr) == (0, "")  # nothing printed: no traceback of any thread or callback
    assert out.stdout.split() == ["0", "1"]


# How a forked child lets go of an engine its parent made: each way must leave the parent's
# engine serving, its dashboard (on new and on open connections, over both protocols) included.
CHILD_ENDINGS = {
    "close": "e.close(); e.close()",
    "async with": "asyncio.run(leave())",
    "release": "del e; gc.collect()",
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
@pytest.mark.parametrize("ending", CHILD_ENDINGS)
def test_a_forked_child_letting_go_of_the_engine_leaves_the_parent_serving(config, ending):
    code = f"""
        import asyncio, gc, http.client, os, signal, sys, time
        import httpx, quorvane
        e = quorvane.Engine({config()!r}, dashboard_listen="127.0.0.1:0")
        addr = e.dashboard_addr()
        host, port = addr.rsplit(":", 1)
        async def ask(text):
            return (await e.query(text)).cache_status
        async def leave():
            async with e as entered:
                assert entered is e
        def health(conn):
            conn.request("GET", "/health")
            r = conn.getresponse()
            r.read()
            return r.status
        print(asyncio.run(ask("rust")))
        kept = http.client.HTTPConnection(host, int(port), timeout=5)  # open across the fork
        print(health(kept))
        pid = os.fork()
        if pid == 0:
            try:
                {CHILD_ENDINGS[ending]}
                if "e" in globals():
                    try:
                        e.query("rust")
                        os._exit(3)
                    except RuntimeError as err:
                        if "fork" not in str(err):
                            os._exit(4)
            except BaseException:
                import traceback; traceback.print_exc(); sys.stderr.flush(); os._exit(5)
            # No exit handlers: a leak checker in the child would count what the parent's threads
            # allocated, which only their stacks (not copied by the fork) point to.
            os._exit(0)
        deadline = time.monotonic() + 20
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("child hung")
                sys.exit(0)
            time.sleep(0.01)
        print("child", os.waitstatus_to_exitcode(done[1]))
        print(health(kept))
        print(health(http.client.HTTPConnection(host, int(port), timeout=5)))
        with httpx.Client(http1=False, http2=True, timeout=5) as h2:
            r = h2.get(f"http://{{addr}}/health")
            print(r.http_version, r.status_code)
        print(asyncio.run(ask("rust")), asyncio.run(ask("python asyncio")))
        e.close()
    """
    out = _run_script(code, "")
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[:-1] == ["2", "200", "child 0", "200", "200", "HTTP/2 200", "1 2"]


def test_backend_refuses_requests_outside_the_query_protocol(backend):
    import urllib.error
    import urllib.request

    def send(method, path, body, ctype="application/json"):
        req = urllib.request.Request(backend.url + path, data=body, method=method,
                                     headers={"Content-Type": ctype} if ctype else {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    good = b'{"query":"rust","top_k":null}'
    cases = [
        ("POST", "/query", good, "application/json", 200),
        ("POST", "/query", b'{"query":"rust","top_k":3,"priority":7,"upstream_id":"a","upstream_type":"b"}',
         "application/json", 200),
        ("POST", "/query", good, "text/plain", 400),
        ("POST", "/query", good, None, 400),
        ("GET", "/query", None, None, 400),
        ("POST", "/query", b'{"top_k":null,"query":"rust"}', "application/json", 400),  # order
        ("POST", "/query", b'{"query":"rust"}', "application/json", 400),  # top_k always written
        ("POST", "/query", b'{"query":"rust","top_k":null,"extra":1}', "application/json", 400),
        ("POST", "/query", b'{"query":"rust","top_k":"3"}', "application/json", 400),
        ("POST", "/query", b'{"query":"rust","top_k":null,"priority":256}', "application/json", 400),
        ("POST", "/query", b'{"query": "rust", "top_k": null}', "application/json", 400),  # not compact
        ("POST", "/query", b'["rust",null]', "application/json", 400),
        ("POST", "/health", b"{}", "application/json", 400),
        ("GET", "/health", None, None, 200),
    ]
    for method, path, body, ctype, want in cases:
        assert send(method, path, body, ctype) == want, (method, path, body, ctype)
    assert len(backend.stats()["refused"]) == sum(want == 400 for *_, want in cases)
    backend.reset()  # the refusals above are this test's own
