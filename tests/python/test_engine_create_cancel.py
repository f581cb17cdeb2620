"""Engine.create given up at any moment (cancelled before, while or after the engine is built,
or left behind with its loop) with the observability server on: the engine nobody took is
released, its listener with it, and the process goes on making engines that work."""
import asyncio
import os
import time
import weakref

import pytest

from conftest import WAIT_LIMIT, eventually
from obs_http import get
from quorvane import Engine

MISS = 2
DASHBOARD = "127.0.0.1:0"

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/net/tcp"), reason="reads its listeners from /proc")


def listening():
    """The inodes of the TCP sockets this process listens on (any descriptor of them)."""
    own = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            own.add(target[len("socket:["):-1])
    found = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        if os.path.exists(table):
            with open(table) as f:
                for row in f.read().splitlines()[1:]:
                    fields = row.split()
                    if fields[3] == "0A":  # LISTEN
                        found.add(fields[9])
    return found & own


async def a_working_engine(path):
    """A new engine answers a query and serves its observability routes; then it is closed."""
    engine = await Engine.create(path, dashboard_listen=DASHBOARD)
    assert (await engine.query("after the cancels")).cache_status == MISS
    reply = await asyncio.to_thread(get, engine.dashboard_addr(), "/health")
    assert reply.status == 200
    engine.close()


async def give_up(road, moment, path):
    """Starts one create and gives it up at `moment`: ("turns", n) after n turns of the loop,
    ("sleep", s) after s seconds, by cancelling its future or a task awaiting it. Gives the engine
    when it came first (closed) and a weak reference to the create's future."""
    future = Engine.create(path, dashboard_listen=DASHBOARD)
    if road == "future":
        waited = future
    else:
        async def make():
            return await future

        waited = asyncio.ensure_future(make())
    kind, amount = moment
    if kind == "turns":
        for _ in range(amount):
            await asyncio.sleep(0)
    else:
        await asyncio.sleep(amount)
    waited.cancel()
    try:
        engine = await waited
    except asyncio.CancelledError:
        engine = None
    else:
        engine.close()
    return engine, weakref.ref(future)


@pytest.mark.parametrize("road", ["future", "task"])
def test_create_cancelled_at_any_moment_releases_the_engine(config, road):
    path = config()

    async def main():
        # The first create also starts the process-wide runtime, whose threads stay.
        started = time.monotonic()
        await a_working_engine(path)
        build = time.monotonic() - started
        baseline = listening()
        moments = [("turns", n) for n in range(6)] + [("sleep", build * i / 8) for i in range(1, 17)]
        taken = 0
        for moment in moments:
            engine, future = await give_up(road, moment, path)
            taken += engine is not None
            del engine
            # The create's future goes once its outcome has reached the loop; the engine nobody
            # took goes with the outcome, and its listener with it (one that was taken is closed).
            await eventually(lambda: future() is None, f"the future of the create given up at {moment}")
            await eventually(lambda: not listening() - baseline, f"the listener of the engine given up at {moment}")
        assert taken < len(moments)  # the first moments come before any engine can be built
        await a_working_engine(path)
        assert not listening() - baseline

    asyncio.run(main())


class _WatchesNoDescriptors(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: answers reach it through call_soon_threadsafe."""

    def add_reader(self, *args):
        raise NotImplementedError


def _run_in(make_loop, coro):
    loop = make_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


@pytest.mark.parametrize("built", ["before", "after"])
@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, _WatchesNoDescriptors],
                         ids=["watching", "not-watching"])
def test_create_left_behind_with_its_loop_releases_the_engine(config, make_loop, built):
    """The loop closes with its creates never awaited, their engines built `before` it closes
    (waiting for a loop that does not turn again) or `after`: each engine nobody took is released
    all the same, with the future it never reached."""
    path = config()
    fifos = []

    async def warm_up():
        await a_working_engine(path)
        return listening()

    baseline = _run_in(make_loop, warm_up())

    async def leave():
        if built == "before":
            futures = [Engine.create(path, dashboard_listen=DASHBOARD) for _ in range(4)]
            # The loop's thread waits here, so the loop never turns while the engines are built.
            deadline = time.monotonic() + WAIT_LIMIT
            while len(listening() - baseline) < 4:
                assert time.monotonic() < deadline, "the engines were not built"
                time.sleep(0.005)
            asyncio.get_running_loop().stop()  # the loop stops once this step is over
        else:
            # Each build waits to read its configuration until the loop is closed.
            for i in range(4):
                fifos.append(os.path.join(os.path.dirname(path), f"engine-{i}.toml"))
                os.mkfifo(fifos[-1])
            futures = [Engine.create(f, dashboard_listen=DASHBOARD) for f in fifos]
        return [weakref.ref(f) for f in futures]

    left = _run_in(make_loop, leave())
    with open(path) as f:
        text = f.read()
    for fifo in fifos:
        with open(fifo, "w") as f:
            f.write(text)

    async def later():
        await eventually(lambda: all(ref() is None for ref in left), "the futures nobody awaited to go")
        # Gone with their outcome, which held the engine: its listener closes with it.
        await eventually(lambda: not listening() - baseline, "the listeners of the engines left behind")
        await a_working_engine(path)

    _run_in(make_loop, later())
