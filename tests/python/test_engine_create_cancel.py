"""Engine.create given up at any moment (cancelled before, while or after the engine is built,
or left behind with its loop) with the observability server on: the engine nobody took is
released, its listener with it, and the process goes on making engines that work."""
import asyncio
import os
import time

import pytest

from conftest import eventually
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
    """Starts one create and cancels it at `moment`: ("turns", n) after n turns of the loop,
    ("sleep", s) after s seconds. Gives the engine when it came first (closed), else None."""
    if road == "future":
        waited = Engine.create(path, dashboard_listen=DASHBOARD)
    else:
        async def make():
            return await Engine.create(path, dashboard_listen=DASHBOARD)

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
        return None
    engine.close()
    return engine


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
            engine = await give_up(road, moment, path)
            taken += engine is not None
            del engine
            # Each engine nobody took goes when its outcome reaches the loop, and its listener
            # with it; one that was taken is closed.
            await eventually(lambda: listening() == baseline, f"the listener of the engine given up at {moment}")
        assert taken < len(moments)  # the first moments come before any engine can be built
        await a_working_engine(path)
        assert listening() == baseline

    asyncio.run(main())


def test_create_left_behind_with_its_loop_releases_the_engine(config):
    """The loop closes while its creates are still being built: their engines reach a loop that
    is gone, and are released all the same."""
    path = config()

    async def warm_up():
        await a_working_engine(path)
        return listening()

    baseline = asyncio.run(warm_up())

    async def leave():
        for _ in range(4):
            Engine.create(path, dashboard_listen=DASHBOARD)
        asyncio.ensure_future(Engine.create(path, dashboard_listen=DASHBOARD))

    asyncio.run(leave())

    async def later():
        await eventually(lambda: listening() == baseline, "the listeners of the engines left behind")
        await a_working_engine(path)

    asyncio.run(later())
