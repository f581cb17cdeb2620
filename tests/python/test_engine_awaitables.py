"""What the awaitable road of Engine.query could break: queries run as tasks on the engine's
runtime and their outcomes reach the caller's loop in batches, without a thread per query."""
import asyncio
import collections
import os
import threading
import time

import pytest

from conftest import WAIT_LIMIT, eventually, run_in_own_process
from own_backend import OwnBackend
from quorvane import Engine
from test_engine_create_cancel import _WatchesNoDescriptors
from test_engine_queries import _run_script

HIT, MISS = 1, 2


async def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.005)


def answers_stored_with_the_loop_busy(engine, size):
    """Blocks the running loop until the engine holds `size` entries: the answers that arrive
    meanwhile all wait in the loop's queue."""
    deadline = time.monotonic() + 10
    while engine.stats()["size"] < size and time.monotonic() < deadline:
        time.sleep(0.01)
    assert engine.stats()["size"] == size


def test_cancelling_while_outcomes_wait_for_the_loop(config, backend):
    """Answers queued for a loop that is busy: the cancelled one is dropped, its neighbours in the
    same batch are answered, and the work of the cancelled one still fills the cache."""

    async def main():
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _loop, ctx: problems.append(ctx))
        engine = Engine(config())
        backend.script(hold=True)
        futures = [engine.query(f"batch query {i}") for i in range(6)]
        await wait_until(lambda: backend.stats()["held"] == 6)
        backend.release()
        answers_stored_with_the_loop_busy(engine, 6)
        for f in futures[::2]:
            f.cancel()
        answered = await asyncio.gather(*futures[1::2])
        assert [a.cache_status for a in answered] == [MISS] * 3
        assert all(f.cancelled() for f in futures[::2])
        for i in range(6):
            assert engine.query(f"batch query {i}").done()  # each one is an inline hit now
        await asyncio.sleep(0.05)
        assert problems == []

    asyncio.run(main())


def test_many_loops_in_many_threads(config, backend):
    """Each future completes on the loop it was made on."""
    engine = Engine(config())
    failures = []

    def worker(n):
        async def one(i):
            fut = engine.query(f"rust thread {n} query {i % 7}")
            seen = []
            fut.add_done_callback(lambda f: seen.append(threading.get_ident()))
            answer = await fut
            await asyncio.sleep(0)
            return answer, seen

        async def main():
            results = await asyncio.gather(*(one(i) for i in range(40)))
            me = threading.get_ident()
            for i, (answer, seen) in enumerate(results):
                if not answer.results or seen != [me]:
                    failures.append((n, i, seen))

        try:
            asyncio.run(main())
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append((n, repr(e)))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    # Every text is asked for at least once. A query whose cache probe ran before its text's answer
    # was stored, but which joined after that flight had ended, leads a flight of its own: it asks
    # again and counts a miss. Each query can meet that race at most once, so a text is asked for
    # at most as many times as it was queried, and each miss is exactly one upstream request.
    queried = collections.Counter(f"rust thread {n} query {i % 7}" for n in range(8) for i in range(40))
    asked = collections.Counter(backend.stats()["queries"])
    assert set(asked) == set(queried)
    assert all(asked[text] <= queried[text] for text in queried), asked
    assert engine.stats()["misses"] == sum(asked.values())
    assert engine.stats()["size"] == len(queried)


def test_engine_released_while_its_queries_are_in_flight(config, backend):
    async def main():
        backend.script(delay_ms=200)
        engine = Engine(config())
        futures = [engine.query(f"released {i}") for i in range(5)]
        del engine
        answers = await asyncio.wait_for(asyncio.gather(*futures), 10)
        assert [a.cache_status for a in answers] == [MISS] * 5

    asyncio.run(main())


def test_loop_closed_with_queries_in_flight_then_a_new_loop(config, backend):
    engine = Engine(config())
    backend.script(delay_ms=150)

    async def leave_early():
        for i in range(5):
            asyncio.ensure_future(engine.query(f"left behind {i}"))
        await asyncio.sleep(0.01)

    asyncio.run(leave_early())  # cancels the tasks awaiting the queries and closes the loop
    backend.script(delay_ms=0)

    async def later():
        await wait_until(lambda: engine.stats()["size"] == 5)
        return await engine.query("new loop query")

    assert asyncio.run(later()).cache_status == MISS


def test_interpreter_exit_with_answers_waiting_for_a_busy_loop(config, backend):
    """The answers arrive while the interpreter is already exiting: nothing touches it."""
    backend.script(delay_ms=100)
    code = f"""
        import asyncio, time, quorvane
        e = quorvane.Engine({config()!r})
        async def main():
            futures = [e.query(f"exit {{i}}") for i in range(50)]
            time.sleep(0.02)  # the loop never runs again before exit
        asyncio.run(main())
        print("exited")
    """
    out = _run_script(code, backend.url)
    assert (out.returncode, out.stderr) == (0, "")  # nothing printed: no traceback of any thread or callback
    assert out.stdout.strip() == "exited"


def test_answers_that_arrive_after_the_exit_hook_are_left_alone(config, backend):
    """Every answer comes in after the module's exit hook has run: each is left to the ending
    process without touching the interpreter, and (under LeakSanitizer) without being lost."""
    backend.script(hold=True)
    code = f"""
        import asyncio, atexit, json, os, time, urllib.request, quorvane
        url = os.environ["QV_BACKEND"]
        def backend(path):
            with urllib.request.urlopen(url + path, data=None if path == "/_stats" else b"{{}}", timeout=10) as r:
                return json.load(r)
        def wait(what, done):
            deadline = time.monotonic() + 10
            while not done():
                if time.monotonic() > deadline:
                    raise SystemExit(what + " never happened")
                time.sleep(0.005)
        e = quorvane.Engine({config()!r})
        # Registered before the module's own hook (at the first query), so it runs after it.
        @atexit.register
        def answer_now():
            backend("/_release")
            wait("50 answers cached", lambda: e.stats()["size"] == 50)
        async def main():
            futures = [e.query(f"late {{i}}") for i in range(50)]
            await asyncio.sleep(0)
            # Counted by text: requests of earlier tests may still be finishing in the backend.
            wait("50 queries at the backend",
                 lambda: sum(q.startswith("late ") for q in backend("/_stats")["queries"]) == 50)
        asyncio.run(main())
        print("exited")
    """
    out = _run_script(code, backend.url)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout  # nothing printed by any thread or callback
    assert out.stdout.strip() == "exited"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
def test_fork_with_queries_in_flight(config, backend):
    backend.script(delay_ms=200)
    code = f"""
        import asyncio, os, quorvane
        e = quorvane.Engine({config()!r})
        async def main():
            futures = [e.query(f"fork {{i}}") for i in range(10)]
            await asyncio.sleep(0.02)
            pid = os.fork()
            if pid == 0:
                # the child's own engine and loop work; the parent's queries are not its own
                async def child_query():
                    child = quorvane.Engine({config()!r})
                    return await asyncio.wait_for(child.query("child query"), 10)
                os._exit(0 if asyncio.run(child_query()).cache_status == 2 else 5)
            answers = await asyncio.wait_for(asyncio.gather(*futures), 10)
            _, status = os.waitpid(pid, 0)
            print(os.waitstatus_to_exitcode(status), sorted({{a.cache_status for a in answers}}))
        asyncio.run(main())
    """
    out = _run_script(code, backend.url)
    assert (out.returncode, out.stderr) == (0, "")  # nothing printed: no traceback of any thread or callback
    assert out.stdout.split() == ["0", "[2]"]


def overlapping_awaits_on_a_loop_that_watches_no_descriptors(config_path, backend_url):
    """Waves of misses with distinct texts and hits of earlier waves, while queries held at the
    backend wait, on a loop that watches no descriptors; fails naming any await that never
    completed."""
    backend = OwnBackend.at(backend_url)
    problems = []

    async def settle(futures, status):
        """Awaits every future of `futures` (text -> future), which must each answer for its
        own text with `status`; fails naming those that never completed."""
        if not futures:
            return
        _, pending = await asyncio.wait(futures.values(), timeout=WAIT_LIMIT)
        never = [t for t, f in futures.items() if f in pending]
        if never:
            pytest.fail(f"never completed within {WAIT_LIMIT} s: {never}", pytrace=False)
        for t, f in futures.items():
            answer = f.result()
            assert answer.cache_status == status and answer.results[1].content.startswith(t + " "), t

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: problems.append(context))
        engine = Engine(config_path, ttl=3600)
        answered = []
        for wave in range(4):
            held_texts = [f"held {wave}-{i}" for i in range(3)]
            backend.script(hold=held_texts)
            held = {t: engine.query(t) for t in held_texts}
            await eventually(lambda: backend.stats()["held"] == len(held_texts), f"wave {wave}'s held queries")
            # Answered while the held ones wait: the callbacks that deliver them run and go first.
            misses = {t: engine.query(t) for t in [f"miss {wave}-{i}" for i in range(8)]}
            hits = {t: engine.query(t) for t in answered}
            await settle(misses, MISS)
            await settle(hits, HIT)
            alone = f"alone {wave}"
            await settle({alone: engine.query(alone)}, MISS)
            backend.release()
            await settle(held, MISS)
            answered += [*misses, alone, *held]
        assert engine.stats()["misses"] == 4 * 12

    loop = _WatchesNoDescriptors()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert not problems, problems


def test_overlapping_awaits_all_complete_on_a_loop_that_watches_no_descriptors(config, backend):
    """On a loop that watches no descriptors every delivery is a callback asked for with
    call_soon_threadsafe, and each one drains the loop's whole queue. Awaits made before such a
    callback has run, and answered after it is gone, must still be completed."""
    backend.script(mode="bulk", bulk_results=2, bulk_bytes=64)
    # Answers dropped on their way may also crash the process.
    run_in_own_process("test_engine_awaitables", "overlapping_awaits_on_a_loop_that_watches_no_descriptors",
                       config(), backend.url)


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, _WatchesNoDescriptors], ids=["watching", "not-watching"])
def test_drained_outcomes_are_let_go_of_without_the_interpreter_lock(config, backend, make_loop):
    """What a loop drains, the outcomes of finished queries, is let go of with the interpreter lock
    given back, once their futures are answered or found cancelled: each holds its query's work
    and share of the engine's runtime, and one whose future was cancelled its whole answer."""
    before = Engine._memory_return()["queries_released_holding_gil"]

    async def main():
        engine = Engine(config())
        answered = await asyncio.gather(*(engine.query(f"released query {i}") for i in range(8)))
        assert [a.cache_status for a in answered] == [MISS] * 8
        backend.script(hold=True)
        futures = [engine.query(f"released cancelled {i}") for i in range(4)]
        await wait_until(lambda: backend.stats()["held"] == 4)
        backend.release()
        answers_stored_with_the_loop_busy(engine, 12)
        for f in futures:
            f.cancel()
        await asyncio.sleep(0.05)
        assert all(f.cancelled() for f in futures)

    loop = make_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert Engine._memory_return()["queries_released_holding_gil"] == before
