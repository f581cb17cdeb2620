"""Engine.create given up at any moment (cancelled before, while or after the engine is built,
or left behind with its loop) with the observability server on: the engine nobody took is
released, its listener with it, and the process goes on making engines that work. An engine it
made and released keeps its runtime until the last dashboard connection holding its state ends."""
import asyncio
import os
import socket
import time
import weakref

import pytest

from conftest import WAIT_LIMIT, eventually, run_in_own_process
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


# HTTP/2 spoken frame by frame: the server's GOAWAY does not end the streams it already took,
# and the client must go on reading their answers after it.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
REFUSED_STREAM = 0x7


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


class RawH2:
    """A client connection that opens no window until told: the answers it asks for stay unsent."""

    def __init__(self, addr):
        import hpack

        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT_LIMIT)
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.buffer = b""
        self.status, self.body, self.ended, self.resets, self.goaway = {}, {}, set(), {}, None
        initial_window_0 = (4).to_bytes(2, "big") + (0).to_bytes(4, "big")
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, initial_window_0))

    def request(self, stream, path):
        block = self.encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "x")])
        self.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, stream, block))

    def open_window(self):
        big = 2**31 - 1
        self.sock.sendall(frame(SETTINGS, 0, 0, (4).to_bytes(2, "big") + big.to_bytes(4, "big"))
                          + frame(WINDOW_UPDATE, 0, 0, (big - 65535).to_bytes(4, "big")))

    def next_frame(self):
        """The next frame (kind, flags, stream, payload), or None once the server has closed."""
        while True:
            if len(self.buffer) >= 9:
                size = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + size:
                    head, payload = self.buffer[:9], self.buffer[9:9 + size]
                    self.buffer = self.buffer[9 + size:]
                    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload
            try:
                chunk = self.sock.recv(1 << 16)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk

    def read_until(self, done, what):
        """Reads frames, keeping what they say, until `done(kind, flags, stream)` holds; False
        when the server closed first. A socket time-out fails the test naming `what`."""
        while True:
            try:
                got = self.next_frame()
            except socket.timeout:
                pytest.fail(f"timed out after {WAIT_LIMIT} s waiting for {what}")
            if got is None:
                return False
            kind, flags, stream, payload = got
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0))
            elif kind == HEADERS:
                self.status[stream] = dict(self.decoder.decode(payload))[":status"]
            elif kind == DATA:
                self.body[stream] = self.body.get(stream, b"") + payload
            elif kind == RST_STREAM:
                self.resets[stream] = int.from_bytes(payload[:4], "big")
            elif kind == GOAWAY:
                self.goaway = (int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big"))
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                self.ended.add(stream)
            if done(kind, flags, stream):
                return True


def threads():
    return set(os.listdir("/proc/self/task"))


def released_while_a_connection_holds_its_state(path):
    """An engine from Engine.create is released while a dashboard connection holds its state; the
    engine's runtime stays while the connection is served and goes once it ends. Raises an
    AssertionError saying what went wrong."""
    import gc

    before = threads()

    async def create_and_query():
        engine = await Engine.create(path, dashboard_listen=DASHBOARD)
        assert (await engine.query("binds the upstream client")).cache_status == MISS
        return engine

    engine = asyncio.run(create_and_query())
    # The engine's runtime threads, and any the process-wide runtime added meanwhile (kept for good).
    engines = threads() - before
    workers = int(os.environ.get("QUORVANE_WORKER_THREADS") or len(os.sched_getaffinity(0)))
    assert len(engines) >= workers, (engines, workers)
    conn = RawH2(engine.dashboard_addr())
    try:
        conn.request(1, "/dashboard")
        assert conn.read_until(lambda kind, _f, stream: kind == HEADERS and stream == 1, "the answer's head")
        del engine
        gc.collect()
        # A round trip on the connection after the release: the server has seen it by now.
        conn.sock.sendall(frame(PING, 0, 0, b"released"))
        assert conn.read_until(lambda kind, flags, _s: kind == PING and flags & ACK, "the PING's answer")
        gone = engines - threads()
        assert not gone, f"{len(gone)} threads of the engine's runtime went while its dashboard connection runs"
        conn.request(3, "/health")
        conn.open_window()
        # The server closes once its answers are out.
        assert not conn.read_until(lambda *_: False, "the connection's end")
    finally:
        conn.sock.close()
    assert conn.status[1] == "200" and 1 in conn.ended and b"<html" in conn.body[1].lower(), conn.status
    # The request sent after the release is answered, or refused without being taken.
    goaway = conn.goaway or (2**31 - 1, 0)
    assert goaway[1] == 0, f"GOAWAY with error code {goaway[1]}"
    assert (conn.status.get(3) == "200" and 3 in conn.ended) or conn.resets.get(3) == REFUSED_STREAM or (
        goaway[0] < 3 and 3 not in conn.status), (conn.status, conn.resets, goaway)
    deadline = time.monotonic() + WAIT_LIMIT
    while len(engines - threads()) < workers:
        assert time.monotonic() < deadline, "the engine's runtime threads stayed after its last connection ended"
        time.sleep(0.01)


def test_a_created_engine_released_while_a_dashboard_connection_holds_its_state(config):
    """The create road's dashboard server runs on the process-wide runtime with the engine's
    state, whose upstream client is bound to the engine's own runtime once a query has run: that
    runtime must outlast every connection still holding the state."""
    # A state that outlives its runtime may crash the process as it goes.
    run_in_own_process("test_engine_create_cancel", "released_while_a_connection_holds_its_state", config())
