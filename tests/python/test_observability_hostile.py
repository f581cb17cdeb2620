"""The observability server against clients that break the rules: HTTP/1.1 framing that request
smuggling relies on, HTTP/2 clients that stop reading or reset what they asked for, clients that
trickle bytes to hold connection places, and one address taking every place.

The server's limits, as it keeps them: 256 connections, 64 of them from one address; a request
head due 10 s after its first byte; 30 s idle; 16 KiB of headers and 256 KiB of body; over HTTP/2
100 streams, no answer built while a connection holds 8 MiB of unsent answers, 128 MiB for all
connections together with a 64 KiB reserve each, and 32 MiB of it for the answers one address holds
together, short ones included (one alone may be larger); a connection holding answers passes on at least 4 KiB/s of them
over every 30 s once it has held them for 30 s.
"""
import asyncio
import socket
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest

from conftest import WAIT_LIMIT
from obs_http import engine_with_dashboard, get

ENTRIES = 2000  # /cache/entries is then about half a megabyte


@pytest.fixture(scope="module")
def filled(tmp_path_factory, backend_server):
    """An engine holding ENTRIES cached answers, with its dashboard address."""
    path = tmp_path_factory.mktemp("hostile") / "engine.toml"
    path.write_text(f'[proxy]\nupstream_url = "{backend_server.url}"\n[proxy.retry]\nenabled = false\n')
    engine = engine_with_dashboard(str(path))

    async def fill():
        sem = asyncio.Semaphore(64)

        async def one(i):
            async with sem:
                await engine.query(f"hostile client entry {i}")

        await asyncio.gather(*(one(i) for i in range(ENTRIES)))

    asyncio.run(fill())
    yield engine.dashboard_addr()
    engine.close()


def hostport(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def connect(addr, source="127.0.0.1", timeout=WAIT_LIMIT):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(hostport(addr))
    return s


def read_all(s):
    """Everything the server sends until it closes the connection."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def closed_soon(s, limit=5.0):
    """True when the server closes `s` (or resets it) within `limit` seconds without answering."""
    s.settimeout(limit)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def closed_within(s, limit):
    """True when the server closes `s` (or resets it) within `limit` seconds; what it sends
    meanwhile is read and dropped."""
    deadline = time.monotonic() + limit
    while (left := deadline - time.monotonic()) > 0:
        s.settimeout(left)
        try:
            if s.recv(65536) == b"":
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
    return False


def h2_frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


# ---------------------------------------------------------------------------------------------
# HTTP/1.1 framing (RFC 9112).

SMUGGLED = b"GET /pool HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("coding", [b"gzip", b"chunked, identity", b"xchunked", b"identity"])
def test_transfer_coding_not_ending_in_chunked_is_refused_and_closes(filled, coding):
    # Read as bodiless, the body would be served as a second request: the shape of smuggling.
    with connect(filled) as s:
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + b"\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED)
        got = read_all(s)
    assert got.startswith(b"HTTP/1.1 400 "), got[:80]
    assert got.count(b"HTTP/1.1 ") == 1, got  # nothing behind it was taken for a request


def test_chunked_last_is_read_as_the_body(filled):
    with connect(filled) as s:
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"
                  b"Connection: close\r\n\r\n" + body)
        got = read_all(s)
    assert got.startswith(b"HTTP/1.1 405 ") and got.count(b"HTTP/1.1 ") == 1, got[:200]


@pytest.mark.parametrize("head, status", [
    (b"GET /health HTTP/1.1\r\n\r\n", 400),                              # no Host
    (b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),       # two Hosts
    (b"GET /health HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400),       # two Hosts, even in 1.0
    (b"GET /health HTTP/1.0\r\n\r\n", 200),                              # 1.0 may leave Host out
    (b"GET http://127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200),   # absolute form
    (b"GET HTTP://elsewhere:81/peer/status?x=1 HTTP/1.1\r\nHost: y\r\n\r\n", 200),
    (b"GET http://127.0.0.1 HTTP/1.1\r\nHost: y\r\n\r\n", 404),         # the empty path is "/"
    (b"GET ftp://127.0.0.1/health HTTP/1.1\r\nHost: y\r\n\r\n", 404),   # not a path of ours
])
def test_host_header_and_absolute_form(filled, head, status):
    with connect(filled) as s:
        s.sendall(head.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
        got = read_all(s)
    assert got.split(b" ", 2)[1] == str(status).encode(), got[:120]
    if status == 200 and b"peer/status" in head:
        assert got.endswith(b'{"enabled":false}')


# ---------------------------------------------------------------------------------------------
# HTTP/2, spoken frame by frame.

class H2:
    """A client connection driven by hand: what it sends and what it reads are up to the test."""

    def __init__(self, addr, window=65535, source="127.0.0.1"):
        self.sock = connect(addr, source)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
                                         h2.settings.SettingCodes.ENABLE_PUSH: 0})
        self.conn.initiate_connection()
        self.flush()
        self.headers, self.data, self.ended, self.resets = {}, {}, set(), {}
        self.closed = False
        self.auto_ack = window > 0

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def request(self, path, method="GET", extra=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "http"),
                                     (":authority", "x"), *extra], end_stream=end)
        return sid

    def pump(self, timeout=1.0):
        """Reads what arrives within `timeout`; False once the server has closed."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            return True
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        for ev in self.conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                self.headers[ev.stream_id] = dict(ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                self.data[ev.stream_id] = self.data.get(ev.stream_id, b"") + ev.data
                if self.auto_ack:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended.add(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.resets[ev.stream_id] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.closed = True
        self.flush()
        return True

    def until(self, pred, what, limit=WAIT_LIMIT):
        deadline = time.monotonic() + limit
        while not pred():
            assert not self.closed, f"connection closed while waiting for {what}"
            assert time.monotonic() < deadline, f"timed out waiting for {what}"
            self.pump(0.2)

    def open_window(self):
        self.auto_ack = True
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        self.conn.increment_flow_control_window(2**31 - 1 - 65535)
        self.flush()

    def close(self):
        self.sock.close()


def status_of(h, sid):
    return int(h.headers[sid][b":status"])


def test_h2_body_and_header_limits(filled):
    h = H2(filled)
    big = h.request("/health", method="POST", end=False)
    h.flush()
    sent = 0
    # The server answers 413 once the body passes 256 KiB; what the window allows beyond that is
    # dropped unread.
    while big not in h.headers and sent <= 300_000:
        room = min(h.conn.local_flow_control_window(big), 16384)
        if room == 0:
            h.pump(0.2)
            continue
        h.conn.send_data(big, b"x" * room)
        sent += room
        h.flush()
        h.pump(0.01)
    h.until(lambda: big in h.headers, "the 413")
    assert status_of(h, big) == 413 and sent > 262_144
    tall = h.request("/health", extra=[("x-big", "a" * 20000)])
    h.flush()
    h.until(lambda: tall in h.ended or tall in h.resets, "the refusal of a header list over 16 KiB")
    assert status_of(h, tall) == 431
    fine = h.request("/health")
    h.flush()
    h.until(lambda: fine in h.ended, "a normal request after both")
    assert status_of(h, fine) == 200
    h.close()


def test_h2_reset_streams_get_no_answer_and_the_rest_are_served(filled):
    h = H2(filled)
    reset = []
    for _ in range(50):
        sid = h.request("/cache/entries")
        h.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        reset.append(sid)
    last = h.request("/health")
    h.flush()  # all of it in one write
    h.until(lambda: last in h.ended, "the request behind the resets")
    h.pump(0.3)
    assert status_of(h, last) == 200
    assert not set(reset) & set(h.headers), "a reset stream was answered"
    h.close()


@pytest.mark.parametrize("protocol", ["h2", "http/1.1"])
def test_requests_sent_before_the_client_closes_its_side_are_answered(filled, protocol):
    with connect(filled) as s:
        if protocol == "h2":
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            sids = []
            for path in ("/health", "/ready", "/pool"):
                sids.append(conn.get_next_available_stream_id())
                conn.send_headers(sids[-1], [(":method", "GET"), (":path", path), (":scheme", "http"),
                                             (":authority", "x")], end_stream=True)
            unfinished = conn.get_next_available_stream_id()
            conn.send_headers(unfinished, [(":method", "POST"), (":path", "/health"), (":scheme", "http"),
                                           (":authority", "x")])
            s.sendall(conn.data_to_send())
        else:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        got = read_all(s)
    if protocol == "http/1.1":
        assert got.startswith(b"HTTP/1.1 200 ") and got.count(b"HTTP/1.1 200 ") == 2, got[:200]
        return
    statuses, ended = {}, set()
    for ev in conn.receive_data(got):
        if isinstance(ev, h2.events.ResponseReceived):
            statuses[ev.stream_id] = int(dict(ev.headers)[b":status"])
        elif isinstance(ev, h2.events.StreamEnded):
            ended.add(ev.stream_id)
    assert statuses == {sid: 200 for sid in sids} and ended == set(sids), (statuses, ended, got[:200])


def test_h2_window_kept_shut_bounds_the_answers_built_and_every_answer_comes_once_open(filled):
    h = H2(filled, window=0)
    sids = [h.request("/cache/entries") for _ in range(40)]
    h.flush()
    h.until(lambda: len(h.headers) > 0, "the first answers")
    for _ in range(5):
        h.pump(0.2)
    built = len(h.headers)
    # About 8 MiB of half-megabyte answers; the other requests wait unbuilt.
    assert 1 <= built <= 20, built
    h.open_window()
    h.until(lambda: all(s in h.ended for s in sids), "every answer once the window opens", limit=60)
    sizes = {len(h.data[s]) for s in sids}
    assert all(status_of(h, s) == 200 for s in sids)
    assert len(sizes) == 1 and sizes.pop() > 400_000
    h.close()


def hold_answers(addr, sources, holders):
    """A connection from each of `sources` in turn that never opens its windows, each holding as
    many /cache/entries answers as the connection's share of 8 MiB takes, until one is refused;
    the connections go into `holders`."""
    for source in sources:
        h = H2(addr, window=0, source=source)
        holders.append(h)
        # One request at a time, each answered by a walk of its own: streams that ask together
        # share one body, counted once.
        while True:
            sid = h.request("/cache/entries")
            h.flush()
            h.until(lambda h=h, sid=sid: sid in h.headers or h.resets, "an answer held or refused")
            if h.resets or len(h.headers) * int(h.headers[sid][b"content-length"]) >= 8 << 20:
                break
        if h.resets:
            return


def held_bytes(holders):
    return sum(int(h.headers[sid][b"content-length"]) for h in holders for sid in h.headers)


def test_total_budget_refuses_big_answers_and_keeps_short_ones(filled):
    # Slow readers holding the server's whole budget for unsent answers: beyond it a big answer
    # is refused on both protocols, while short ones still pass on every connection's reserve.
    # Each reader comes from an address of its own, so that no address's share stops it first.
    holders = []
    try:
        hold_answers(filled, [f"127.0.1.{i + 1}" for i in range(20)], holders)
        assert holders[-1].resets, "20 connections of held answers never reached the total"
        late = H2(filled)
        refused = late.request("/cache/entries")
        short = late.request("/health")
        late.flush()
        late.until(lambda: refused in late.resets and short in late.ended, "the refusal and the short answer")
        assert late.resets[refused] == h2.errors.ErrorCodes.REFUSED_STREAM
        assert status_of(late, short) == 200
        late.close()
        busy = get(filled, "/cache/entries")
        assert busy.status == 503 and busy.headers["retry-after"] == "1"
        assert get(filled, "/health").status == 200
    finally:
        for h in holders:
            h.close()
    # Once the holders are gone the budget is free again.
    deadline = time.monotonic() + WAIT_LIMIT
    while get(filled, "/cache/entries").status != 200:
        assert time.monotonic() < deadline, "the budget never came back"
        time.sleep(0.05)


def test_slow_readers_of_one_address_leave_the_walks_to_other_addresses(filled):
    # Readers from one address that hold every answer they are given, unread, on as many
    # connections as it takes: the address is refused once it holds its share, well before the
    # total, and every other address still gets the walk's answer.
    holders = []
    try:
        hold_answers(filled, ["127.0.2.1"] * 20, holders)
        assert holders[-1].resets, "20 connections of one address held answers without end"
        assert list(holders[-1].resets.values()) == [h2.errors.ErrorCodes.REFUSED_STREAM]
        assert held_bytes(holders) <= 32 << 20, "one address held more than its share"
        other = connect(filled, "127.0.2.2")
        other.sendall(b"GET /cache/entries HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = read_all(other)
        other.close()
        assert got.startswith(b"HTTP/1.1 200 "), got[:100]
        assert len(got) > 400_000
        assert get(filled, "/health").status == 200
    finally:
        for h in holders:
            h.close()


# ---------------------------------------------------------------------------------------------
# Connection places.

def test_one_address_gets_a_share_of_the_places(filled):
    mine = [connect(filled, "127.0.0.2") for _ in range(64)]
    try:
        extra = connect(filled, "127.0.0.2")
        assert closed_soon(extra), "a 65th connection from one address was kept"
        extra.close()
        other = connect(filled, "127.0.0.3")
        other.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert read_all(other).startswith(b"HTTP/1.1 200 ")
        other.close()
        assert get(filled, "/health").status == 200
    finally:
        for s in mine:
            s.close()
    # The places come back when the connections go.
    deadline = time.monotonic() + WAIT_LIMIT
    while True:
        s = connect(filled, "127.0.0.2")
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        if read_all(s).startswith(b"HTTP/1.1 200 "):
            s.close()
            break
        s.close()
        assert time.monotonic() < deadline, "the address's places never came back"
        time.sleep(0.05)


def test_deadlines_that_trickling_and_pings_cannot_extend(filled):
    """Each kind of slow client, side by side, and when the server let it go."""
    lives = {}

    def trickle(name, data, every):
        s = connect(filled, "127.0.0.4")
        start = time.monotonic()
        try:
            for byte in data:
                s.sendall(bytes([byte]))
                if closed_soon(s, every):
                    break
        except (BrokenPipeError, ConnectionResetError):
            pass
        lives[name] = time.monotonic() - start
        s.close()

    def h2_client(name, window, streams):
        start = time.monotonic()
        h = H2(filled, window=window, source="127.0.0.4")
        for _ in range(streams):
            h.request("/cache/entries")
        h.flush()
        while time.monotonic() - start < 60 and h.pump(4.0) and not h.closed:
            h.conn.ping(b"12345678")  # pings are no activity
            h.flush()
        lives[name] = time.monotonic() - start
        h.close()

    def h2_window_trickle(name):
        # The window opened a byte a second, each byte taken: the answer moves, far below the floor.
        start = time.monotonic()
        h = H2(filled, window=0, source="127.0.0.4")
        sid = h.request("/cache/entries")
        h.flush()
        try:
            while time.monotonic() - start < 60 and not h.closed:
                h.conn.increment_flow_control_window(1, stream_id=sid)
                h.conn.increment_flow_control_window(1)
                h.flush()
                until = time.monotonic() + 1
                while time.monotonic() < until and h.pump(0.2) and not h.closed:
                    pass
        except (BrokenPipeError, ConnectionResetError):
            pass
        lives[name] = time.monotonic() - start
        outcome[name + " bytes"] = 0 < len(h.data.get(sid, b"")) < 100
        h.close()

    def h1_idle(name):
        s = connect(filled, "127.0.0.4", timeout=60)
        start = time.monotonic()
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        read_all(s)
        lives[name] = time.monotonic() - start
        s.close()

    outcome = {}

    def h2_body(name):
        # A request whose body comes a byte every 2 s, on a connection that serves other requests.
        h = H2(filled, source="127.0.0.4")
        start = time.monotonic()
        slow = h.request("/health", method="POST", end=False)
        h.flush()
        while slow not in h.resets and not h.closed and time.monotonic() - start < 45:
            h.conn.send_data(slow, b"x")
            h.flush()
            until = time.monotonic() + 2
            while time.monotonic() < until and slow not in h.resets and h.pump(0.2):
                pass
        lives[name] = time.monotonic() - start
        outcome[name] = h.resets.get(slow)
        after = h.request("/health")
        h.flush()
        h.until(lambda: after in h.ended, "a request after the reset")
        outcome[name + " then"] = status_of(h, after)
        h.close()

    def h2_header_block(name):
        # A header block whose CONTINUATION frames come 2 s apart, each whole.
        s = connect(filled, "127.0.0.4")
        start = time.monotonic()
        block = b"\x82\x86\x04\x07/health\x01\x01x\x00\x03x-a\x0e" + b"b" * 14
        s.sendall(preface + h2_frame(0x4, 0, 0, b"") + h2_frame(0x1, 0x1, 1, block[:2]))
        parts = [block[i:i + 5] for i in range(2, len(block), 5)]
        for i, part in enumerate(parts):
            try:
                s.sendall(h2_frame(0x9, 0x4 if i == len(parts) - 1 else 0, 1, part))
            except (BrokenPipeError, ConnectionResetError):
                break
            if closed_within(s, 2.0):
                break
        else:
            closed_within(s, 30.0)
        lives[name] = time.monotonic() - start
        s.close()

    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    jobs = [
        threading.Thread(target=h2_body, args=("h2 body",)),
        threading.Thread(target=h2_header_block, args=("h2 header block",)),
        threading.Thread(target=trickle, args=("h2 preface", preface, 2.0)),
        threading.Thread(target=trickle, args=("h1 head", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 2.0)),
        threading.Thread(target=h2_client, args=("h2 window shut", 0, 3)),
        threading.Thread(target=h2_client, args=("h2 only pings", 65535, 0)),
        threading.Thread(target=h2_window_trickle, args=("h2 window a byte a second",)),
        threading.Thread(target=h1_idle, args=("h1 idle keep-alive",)),
    ]
    for j in jobs:
        j.start()
    for j in jobs:
        j.join(75)
    assert set(lives) == {"h2 preface", "h1 head", "h2 window shut", "h2 only pings", "h1 idle keep-alive",
                          "h2 body", "h2 header block", "h2 window a byte a second"}, lives
    # The head is due 10 s after the accept, and an HTTP/2 request's head and body 10 s after its
    # first frame (a late one is reset, while its connection goes on serving; a header block
    # still open ends the connection); three more are let go after 30 s without progress, and
    # the one whose answer moves a byte a second 30 s after its answer was built, below the floor.
    # The upper bounds leave room for a loaded machine.
    for name in ("h2 preface", "h1 head", "h2 body", "h2 header block"):
        assert 9 <= lives[name] <= 20, (name, lives)
    assert outcome == {"h2 body": h2.errors.ErrorCodes.CANCEL, "h2 body then": 200,
                       "h2 window a byte a second bytes": True}, outcome
    for name in ("h2 window shut", "h2 only pings", "h1 idle keep-alive", "h2 window a byte a second"):
        assert 29 <= lives[name] <= 45, (name, lives)
