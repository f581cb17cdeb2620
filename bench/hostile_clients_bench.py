"""The observability server under hostile clients, every figure measured in this run.

The engine runs in a child process of its own (10,000 cached entries, filled from the fake
backend), so that its resident memory (VmRSS) and CPU seconds (utime + stime) are read from
/proc without the attacking clients mixed in. Each attack starts a fresh child and kills it after.

  window-0 hold    HTTP/2: preface + SETTINGS with INITIAL_WINDOW_SIZE 0, 100 streams of
                   GET /cache/entries, a PING every 3 s and never a WINDOW_UPDATE; one connection
                   (also with 20,000 entries), then three. RSS growth after 10 s (goal < 64 MB for
                   one connection) and when the server closed each connection (expected ~30 s).
                   HTTP/1.1: 64 connections (4 KiB receive buffers) that send GET /cache/entries and
                   never read: RSS growth after 10 s, with 10,000 and 20,000 entries (the larger
                   answers do not fit in the kernel's socket buffers).
  reset burst      HTTP/2: four connections, each one write of 1,200 HEADERS(GET /cache/entries) +
                   RST_STREAM(CANCEL) pairs, then closed at once: the engine's CPU seconds from the
                   burst until 30 s later (goal < 5); again with 900 pairs, below the 1,000 resets
                   after which libnghttp2 builds with the rapid-reset limit end the session. Then a
                   client that asks the same 1,200 requests (a /cache/entries every 12th, /health
                   otherwise) without resets and reads normally: complete answers (goal: all).
  slowloris        300 connections from 127.0.0.2 trickling the HTTP/2 preface one byte every 2-3 s
                   (then an HTTP/1.1 request head, one byte every 3 s), each reconnecting when
                   closed, while 127.0.0.1 probes GET /health every 0.5 s with a 2 s timeout: share
                   answered (goal >= 90%), trickling connections accepted vs. closed at once, longest
                   life of one (goal: none past 35 s).
  trickled bytes   50 connections (25 each from 127.0.0.2 and 127.0.0.3) first ask for
                   /cache/entries through a 4 KiB receive buffer and read it only once the server's
                   writes have stalled, then trickle requests for /health (heads padded to 4 KiB)
                   one byte a millisecond each for 10 s: over HTTP/2, then over HTTP/1.1, on the same
                   engine. The engine's CPU per trickled byte for each protocol and their ratio
                   (goal <= 1), and a well-behaved client's latency meanwhile (one HTTP/1.1 GET /health
                   every 50 ms from 127.0.0.1). With --count-syscalls, perf counts the engine's
                   epoll_ctl and epoll_wait calls over each 10 s.
  warm hits        the child's warm-hit loop (100 cached keys) during each attack, as a ratio to
                   the mean of the same loop just before and just after it. The attacking clients
                   run on the same machine and take some of its CPU too.

Run by hand against the module on PYTHONPATH:
  PYTHONPATH=build/release python3 bench/hostile_clients_bench.py
      [--only window0,h1hold,reset,slowloris,trickle] [--skip-big] [--trickle-conns N] [--count-syscalls]
"""
import argparse
import asyncio
import os
import pathlib
import queue
import random
import select
import shutil
import signal
import socket
import struct
import statistics
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAKES = ROOT / "tests" / "fakes"

ENTRIES = 10_000
BIG_ENTRIES = 20_000
WARM_KEYS = 100
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The engine's process: fills the cache, prints its dashboard address and pid, then obeys one
# command a line: "warm S" runs warm hits for S seconds and prints the rate, "quit" ends it.
CHILD = r"""
import asyncio, os, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
import quorvane
from own_backend import OwnBackend

entries, warm_keys = int(sys.argv[2]), int(sys.argv[3])
keys = [f"warm key {i}" for i in range(warm_keys)]

async def fill(engine):
    sem = asyncio.Semaphore(64)
    async def one(q):
        async with sem:
            await engine.query(q)
    await asyncio.gather(*(one(f"hostile bench entry {i}") for i in range(entries)))
    for k in keys:
        await engine.query(k)

async def warm(engine, seconds):
    n, start = 0, time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        for k in keys:
            await engine.query(k)
        n += len(keys)
    return n / (time.perf_counter() - start)

with OwnBackend() as backend:
    cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    cfg.write(f'[proxy]\nupstream_url = "{backend.url}"\nmax_entries = {entries * 2 + warm_keys}\n')
    cfg.close()
    engine = quorvane.Engine(cfg.name, ttl=3600, dashboard_listen="127.0.0.1:0")
    asyncio.run(fill(engine))
    print("ready", engine.dashboard_addr(), os.getpid(), engine.stats()["size"], flush=True)
    for line in sys.stdin:
        cmd = line.split()
        if not cmd or cmd[0] == "quit":
            break
        if cmd[0] == "warm":
            print("rate", asyncio.run(warm(engine, float(cmd[1]))), flush=True)
    engine.close()
    os.unlink(cfg.name)
"""


class EngineChild:
    """The engine in its own process group, read from outside through /proc."""

    def __init__(self, entries=ENTRIES):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(FAKES), str(entries), str(WARM_KEYS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        start = time.monotonic()
        words = self._line(timeout=600).split()
        if not words or words[0] != "ready":
            self.close()
            raise RuntimeError(f"engine child did not start: {words}")
        self.addr, self.pid, size = words[1], int(words[2]), int(words[3])
        host, port = self.addr.rsplit(":", 1)
        self.endpoint = (host, int(port))
        print(f"  [engine pid {self.pid}: {size} entries cached in {time.monotonic() - start:.1f} s]")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put("")

    def _line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def rss_mb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu_s(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime

    def sockets(self):
        """Sockets the engine holds: the listener, the backend pool and every dashboard connection."""
        n = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def warm_start(self, seconds):
        self.proc.stdin.write(f"warm {seconds}\n")
        self.proc.stdin.flush()

    def warm_result(self, timeout=120):
        words = self._line(timeout).split()
        return float(words[1]) if len(words) == 2 and words[0] == "rate" else float("nan")

    def warm(self, seconds):
        self.warm_start(seconds)
        return self.warm_result(seconds + 60)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            pass
        # The fake backend is in the child's process group: a hung child takes it along.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=20)


# ---- raw HTTP/2 frames: the hostile clients write exactly what they mean to -------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 0x2, 0x4
CANCEL = 0x8


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def settings_frame(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def get_headers(encoder, stream_id, path):
    block = encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1")])
    return frame(HEADERS, END_STREAM | END_HEADERS, stream_id, block)


def linger_close(sock):
    """Closes at once with a reset, leaving nothing for the kernel to finish."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class WindowZeroHolder(threading.Thread):
    """One HTTP/2 connection that asks for 100 large answers and never opens a window for them."""

    def __init__(self, endpoint, started, stop_at, streams=100, ping_every=3.0):
        super().__init__(daemon=True)
        self.endpoint, self.started, self.stop_at = endpoint, started, stop_at
        self.streams, self.ping_every = streams, ping_every
        self.closed_at = None  # seconds after `started` when the server closed it
        self.goaway_at = None
        self.responses = 0     # HEADERS frames of answers received
        self.data_bytes = 0
        self.error = None

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported, not raised: the bench goes on with the next attack
            self.error = repr(e)

    def _run(self):
        sock = socket.create_connection(self.endpoint, timeout=10)
        enc = hpack.Encoder()
        out = [PREFACE, settings_frame([(SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, 0)])]
        out += [get_headers(enc, 1 + 2 * i, "/cache/entries") for i in range(self.streams)]
        sock.sendall(b"".join(out))
        buf, next_ping = b"", time.monotonic() + self.ping_every
        while time.monotonic() < self.stop_at:
            wait = max(0.0, min(next_ping, self.stop_at) - time.monotonic())
            readable, _, _ = select.select([sock], [], [], wait)
            now = time.monotonic()
            if readable:
                try:
                    got = sock.recv(65536)
                except OSError:
                    got = b""
                if not got:
                    self.closed_at = now - self.started
                    break
                buf += got
                while len(buf) >= 9:
                    length = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + length:
                        break
                    kind, flags = buf[3], buf[4]
                    buf = buf[9 + length:]
                    if kind == SETTINGS and not flags & ACK:
                        sock.sendall(frame(SETTINGS, ACK, 0))
                    elif kind == HEADERS:
                        self.responses += 1
                    elif kind == DATA:
                        self.data_bytes += length
                    elif kind == GOAWAY and self.goaway_at is None:
                        self.goaway_at = now - self.started
            if now >= next_ping:
                try:
                    sock.sendall(frame(PING, 0, 0, b"keepopen"))
                except OSError:
                    self.closed_at = now - self.started
                    break
                next_ping = now + self.ping_every
        linger_close(sock)


def warm_line(before, during, after, what="during"):
    """The rate during an attack against the mean of the quiet runs just before and just after it,
    so that drift on a shared machine does not pass for the attack's effect."""
    ratio = during / ((before + after) / 2)
    print(f"    warm hits: {before:9.0f} q/s before, {during:9.0f} q/s {what}, {after:9.0f} q/s after, "
          f"ratio {ratio:.3f}")
    return ratio


def sample_rss(child, started, until, samples, stop=lambda: False):
    while time.monotonic() < until and not stop():
        samples.append((time.monotonic() - started, child.rss_mb(), child.sockets()))
        time.sleep(0.25)


def rss_at(samples, t):
    before = [rss for at, rss, _ in samples if at <= t]
    return before[-1] if before else float("nan")


def fmt_close(t, cap):
    return f"{t:5.1f} s" if t is not None else f"still open at {cap:.0f} s"


# ---- 1. window-0 hold -------------------------------------------------------------------------

def window0(results, connections, entries, label, cap=45.0, quiet_s=5.0):
    child = EngineChild(entries)
    try:
        quiet = child.warm(quiet_s)
        time.sleep(1.0)
        base = child.rss_mb()
        started = time.monotonic()
        holders = [WindowZeroHolder(child.endpoint, started, started + cap) for _ in range(connections)]
        for h in holders:
            h.start()
        child.warm_start(10.0)
        samples = []
        sample_rss(child, started, started + cap + 1, samples,
                   stop=lambda: all(not h.is_alive() for h in holders) and time.monotonic() - started > 11)
        during = child.warm_result()
        for h in holders:
            h.join(timeout=15)
        time.sleep(1.0)
        after = child.rss_mb()
        quiet_after = child.warm(quiet_s)
        at10 = rss_at(samples, 10.0)
        peak = max(rss for _, rss, _ in samples)
        print(f"  {label}: RSS before {base:7.1f} MB, at 10 s {at10:7.1f} MB (growth {at10 - base:+7.1f} MB), "
              f"peak {peak:7.1f} MB, after close {after:7.1f} MB")
        for i, h in enumerate(holders):
            goaway = f"GOAWAY at {h.goaway_at:.1f} s" if h.goaway_at is not None else "no GOAWAY"
            err = f"  client error {h.error}" if h.error else ""
            closed = (f"closed by the server at {h.closed_at:.1f} s" if h.closed_at is not None
                      else f"still open at {cap:.0f} s")
            print(f"    connection {i + 1}: {closed}, {goaway}, "
                  f"{h.responses} answer heads, {h.data_bytes} body bytes received{err}")
        ratio = warm_line(quiet, during, quiet_after, "during the first 10 s")
        closes = [h.closed_at for h in holders]
        results.append((f"{label}: RSS growth at 10 s", f"{at10 - base:.1f} MB",
                        "< 64 MB" if connections == 1 else "-",
                        (at10 - base < 64) if connections == 1 else None))
        worst = None if any(c is None for c in closes) else max(closes)
        results.append((f"{label}: closed by server", fmt_close(worst, cap).strip(), "~30 s",
                        worst is not None and worst <= 35))
        results.append((f"{label}: warm-hit ratio", f"{ratio:.3f}", "-", None))
    finally:
        child.close()


def h1_hold(results, entries, label, connections=64, hold=12.0, quiet_s=5.0):
    child = EngineChild(entries)
    socks = []
    try:
        quiet = child.warm(quiet_s)
        time.sleep(1.0)
        base = child.rss_mb()
        started = time.monotonic()
        refused = 0
        for _ in range(connections):
            s = socket.socket()
            # A small receive buffer keeps the answer in the server rather than in the kernel.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.connect(child.endpoint)
                s.sendall(b"GET /cache/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                socks.append(s)
            except OSError:
                refused += 1
                s.close()
        child.warm_start(10.0)
        samples = []
        sample_rss(child, started, started + hold, samples)
        during = child.warm_result()
        at10 = rss_at(samples, 10.0)
        peak = max(rss for _, rss, _ in samples)
        held_sockets = max(n for _, _, n in samples)
        # Only now read each answer's status line: what the server built, and what it refused.
        statuses = {}
        for s in socks:
            s.settimeout(2.0)
            try:
                line = s.recv(32).split(b"\r\n")[0].decode(errors="replace")
            except OSError:
                line = "nothing"
            statuses[line or "closed"] = statuses.get(line or "closed", 0) + 1
        for s in socks:
            linger_close(s)
        socks.clear()
        quiet_after = child.warm(quiet_s)
        print(f"  {label}: RSS before {base:7.1f} MB, at 10 s {at10:7.1f} MB "
              f"(growth {at10 - base:+7.1f} MB), peak {peak:7.1f} MB; engine sockets up to {held_sockets}"
              f"{f', {refused} refused on connect' if refused else ''}")
        print("    answers: " + ", ".join(f"{n} x {line!r}" for line, n in sorted(statuses.items())))
        ratio = warm_line(quiet, during, quiet_after)
        results.append((f"{label}: RSS growth at 10 s", f"{at10 - base:.1f} MB", "- (budget 128 MiB)", None))
        results.append((f"{label}: warm-hit ratio", f"{ratio:.3f}", "-", None))
    finally:
        for s in socks:
            linger_close(s)
        child.close()


# ---- 2. reset burst ---------------------------------------------------------------------------

def drain(sock, quiet=0.2, cap=2.0):
    end = time.monotonic() + cap
    while time.monotonic() < end:
        readable, _, _ = select.select([sock], [], [], quiet)
        if not readable or not sock.recv(65536):
            return


def send_reset_burst(endpoint, connections=4, pairs=1200):
    socks = []
    for _ in range(connections):
        s = socket.create_connection(endpoint, timeout=10)
        s.sendall(PREFACE + settings_frame([(SETTINGS_ENABLE_PUSH, 0)]))
        socks.append(s)
    for s in socks:
        drain(s)  # the server's SETTINGS and ACK: a close with nothing unread is a plain FIN
    bursts = []
    for _ in socks:
        enc = hpack.Encoder()
        out = []
        for i in range(pairs):
            sid = 1 + 2 * i
            out.append(get_headers(enc, sid, "/cache/entries"))
            out.append(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))
        bursts.append(b"".join(out))
    for s, burst in zip(socks, bursts):
        s.sendall(burst)
        s.close()


def wait_quiet(child, cap=60.0, step=1.0, idle_cpu=0.05):
    """Waits until the engine burns less than `idle_cpu` CPU-seconds a second; returns the wait."""
    start = time.monotonic()
    last = child.cpu_s()
    while time.monotonic() - start < cap:
        time.sleep(step)
        now = child.cpu_s()
        if now - last < idle_cpu * step:
            break
        last = now
    return time.monotonic() - start


class NormalH2Client:
    """Asks `paths` over one HTTP/2 connection as a well-behaved client: at most the streams the
    server allows at once, reading every answer and opening the window as it reads."""

    def __init__(self, endpoint, paths, cap):
        self.endpoint, self.paths, self.cap = endpoint, paths, cap
        self.complete = self.refused = self.other = 0
        self.body_bytes = 0
        self.error = None

    def run(self):
        deadline = time.monotonic() + self.cap
        sock = socket.create_connection(self.endpoint, timeout=10)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        conn = h2.connection.H2Connection(config=config)
        conn.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 4 << 20,
                                         h2.settings.SettingCodes.ENABLE_PUSH: 0})
        conn.initiate_connection()
        conn.increment_flow_control_window(64 << 20)
        sock.sendall(conn.data_to_send())
        todo = list(self.paths)
        streams = {}  # id -> [status, content-length, body bytes]
        while (todo or streams) and time.monotonic() < deadline:
            limit = min(100, conn.remote_settings.max_concurrent_streams)
            while todo and len(streams) < limit:
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", todo.pop()),
                                        (":authority", "127.0.0.1")], end_stream=True)
                streams[sid] = [None, None, 0]
            sock.sendall(conn.data_to_send())
            readable, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
            if not readable:
                break
            data = sock.recv(1 << 20)
            if not data:
                self.error = "closed by the server"
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    h = dict(ev.headers)
                    streams[ev.stream_id][0] = h.get(":status")
                    streams[ev.stream_id][1] = int(h.get("content-length", -1))
                elif isinstance(ev, h2.events.DataReceived):
                    streams[ev.stream_id][2] += len(ev.data)
                    self.body_bytes += len(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    status, length, got = streams.pop(ev.stream_id)
                    if status == "200" and length == got:
                        self.complete += 1
                    else:
                        self.other += 1
                elif isinstance(ev, h2.events.StreamReset):
                    streams.pop(ev.stream_id, None)
                    if ev.error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
                        self.refused += 1
                    else:
                        self.other += 1
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.error = f"GOAWAY {ev.error_code}"
            sock.sendall(conn.data_to_send())
        if (todo or streams) and self.error is None:
            self.error = f"{len(todo) + len(streams)} requests unanswered after {self.cap:.0f} s"
        linger_close(sock)


def burst_cpu(child, pairs, window):
    """The engine's CPU seconds from a reset burst until `window` seconds later."""
    wait_quiet(child, cap=90)
    idle0 = child.cpu_s()
    time.sleep(5.0)
    idle_rate = (child.cpu_s() - idle0) / 5.0
    cpu0 = child.cpu_s()
    started = time.monotonic()
    send_reset_burst(child.endpoint, pairs=pairs)
    sent = time.monotonic() - started
    trace = []
    while time.monotonic() - started < window:
        time.sleep(1.0)
        trace.append(child.cpu_s() - cpu0)
    used = child.cpu_s() - cpu0
    busy_for = next((i + 1 for i in range(len(trace)) if trace[-1] - trace[i] < 0.05), None)
    print(f"  4 connections x {pairs} HEADERS+RST_STREAM pairs; connecting, settings and burst took "
          f"{sent * 1000:.0f} ms")
    print(f"    engine CPU before: {idle_rate:.3f} CPU-s/s idle; from the burst until {window:.0f} s later: "
          f"{used:.2f} CPU-s (busy for about {busy_for} s)")
    return used


def reset_burst(results, pairs=1200, under_library_limit=900, window=30.0):
    child = EngineChild()
    try:
        used = burst_cpu(child, pairs, window)
        results.append(("reset burst: engine CPU in 30 s", f"{used:.2f} CPU-s", "< 5 CPU-s", used < 5))
        # libnghttp2 builds that carry the rapid-reset limit end a session with GOAWAY after its
        # 1,000th reset; a burst below that shows what the server itself does with the requests.
        used = burst_cpu(child, under_library_limit, window)
        results.append((f"reset burst of {under_library_limit}: engine CPU in 30 s", f"{used:.2f} CPU-s",
                        "< 5 CPU-s", used < 5))

        # The same burst with the warm-hit loop running: its rate over the 10 s from the burst on.
        wait_quiet(child, cap=90)
        quiet = child.warm(5.0)
        child.warm_start(10.0)
        send_reset_burst(child.endpoint, pairs=pairs)
        during = child.warm_result()
        wait_quiet(child, cap=90)
        ratio = warm_line(quiet, during, child.warm(5.0), "in the 10 s from a second burst")
        results.append(("reset burst: warm-hit ratio", f"{ratio:.3f}", "-", None))

        wait_quiet(child, cap=90)
        paths = ["/cache/entries" if i % 12 == 0 else "/health" for i in range(pairs)]
        client = NormalH2Client(child.endpoint, paths, cap=180.0)
        started = time.monotonic()
        try:
            client.run()
        except Exception as e:
            client.error = repr(e)
        took = time.monotonic() - started
        print(f"  normal client, {pairs} requests ({pairs // 12} of /cache/entries) without resets: "
              f"{client.complete} complete, {client.refused} refused, {client.other} other, "
              f"{client.body_bytes / 1e6:.0f} MB in {took:.1f} s"
              f"{f'  ({client.error})' if client.error else ''}")
        results.append(("normal h2 client: complete answers", f"{client.complete}/{pairs}", f"{pairs}",
                        client.complete == pairs))
    finally:
        child.close()


# ---- 3. slowloris -----------------------------------------------------------------------------

class Trickle:
    def __init__(self):
        self.connects = 0
        self.closed_at_once = 0
        self.accepted = 0
        self.lives = []        # seconds from connect to the server's close, for accepted ones
        self.still_open = []   # ages of those still open when watching stopped
        self.first_wave = [0, 0]  # accepted, closed at once, among the first connection of each slot


async def trickler(endpoint, payload, gap, attack_end, watch_end, stats, first_delay):
    loop = asyncio.get_running_loop()
    await asyncio.sleep(first_delay)
    first = True
    while loop.time() < attack_end:
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.bind(("127.0.0.2", 0))
            await asyncio.wait_for(loop.sock_connect(sock, endpoint), 5)
        except (OSError, asyncio.TimeoutError):
            sock.close()
            await asyncio.sleep(0.5)
            continue
        opened = loop.time()
        stats.connects += 1
        closed = False
        sent = 0
        while not closed:
            now = loop.time()
            end = watch_end if now >= attack_end or sent >= len(payload) else attack_end
            if now >= end:
                break
            if now < attack_end and sent < len(payload):
                try:
                    await loop.sock_sendall(sock, payload[sent:sent + 1])
                    sent += 1
                except OSError:
                    closed = True
                    break
            try:
                got = await asyncio.wait_for(loop.sock_recv(sock, 4096), min(gap(), end - loop.time()))
                closed = not got  # an answer (a 408) is read; the close follows
            except asyncio.TimeoutError:
                pass
            except OSError:
                closed = True
        life = loop.time() - opened
        if closed:
            if life < 1.0:
                stats.closed_at_once += 1
            else:
                stats.accepted += 1
                stats.lives.append(life)
        else:
            stats.accepted += 1
            stats.still_open.append(life)
        if first:
            stats.first_wave[0 if (not closed or life >= 1.0) else 1] += 1
            first = False
        sock.close()
        if closed and life < 1.0:
            await asyncio.sleep(gap())  # turned away: try again after a pause, as such a client does


async def probe(endpoint, timeout=2.0):
    async def once():
        reader, writer = await asyncio.open_connection(*endpoint)
        try:
            writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            await writer.drain()
            status = await reader.readline()
            await reader.read()
            return status.startswith(b"HTTP/1.1 200")
        finally:
            writer.close()
    try:
        return await asyncio.wait_for(once(), timeout)
    except (OSError, asyncio.TimeoutError, ConnectionError):
        return False


async def slowloris_attack(child, payload, gap, slots=300, attack_s=40.0, watch_s=25.0, probe_every=0.5):
    loop = asyncio.get_running_loop()
    stats = Trickle()
    attack_end = loop.time() + attack_s
    watch_end = attack_end + watch_s
    tasks = [asyncio.create_task(trickler(child.endpoint, payload, gap, attack_end, watch_end, stats,
                                          first_delay=i * 0.004)) for i in range(slots)]
    await asyncio.sleep(2.0)  # the first wave is in before the first probe
    probes, peak_sockets = [], 0
    while loop.time() < attack_end:
        probes.append(asyncio.create_task(probe(child.endpoint)))
        peak_sockets = max(peak_sockets, child.sockets())
        await asyncio.sleep(probe_every)
    answered = sum([await p for p in probes])
    await asyncio.gather(*tasks)
    return stats, answered, len(probes), peak_sockets


def slowloris(results, label, payload, gap, attack_s=40.0, watch_s=25.0):
    child = EngineChild()
    try:
        base_sockets = child.sockets()
        quiet = child.warm(5.0)
        child.warm_start(attack_s)
        stats, answered, probes, peak = asyncio.run(slowloris_attack(child, payload, gap, attack_s=attack_s,
                                                                     watch_s=watch_s))
        during = child.warm_result()
        quiet_after = child.warm(5.0)
        share = answered / probes if probes else 0.0
        longest = max(stats.lives + stats.still_open, default=0.0)
        open_note = (f", {len(stats.still_open)} still open {watch_s:.0f} s after the trickling stopped"
                     if stats.still_open else "")
        print(f"  {label}: probes answered {answered}/{probes} ({share * 100:.0f}%)")
        print(f"    trickling connections: {stats.connects} made, {stats.accepted} accepted, "
              f"{stats.closed_at_once} closed at once (first wave of 300: {stats.first_wave[0]} accepted, "
              f"{stats.first_wave[1]} closed at once); longest life {longest:.1f} s{open_note}")
        print(f"    engine sockets: {base_sockets} before, up to {peak} during")
        ratio = warm_line(quiet, during, quiet_after)
        results.append((f"{label}: probes answered", f"{share * 100:.0f}%", ">= 90%", share >= 0.9))
        longest_txt = f"{longest:.1f} s" + (" (still open)" if stats.still_open else "")
        results.append((f"{label}: longest trickle life", longest_txt, "<= 35 s",
                        longest <= 35 and not stats.still_open))
        results.append((f"{label}: warm-hit ratio", f"{ratio:.3f}", "-", None))
    finally:
        child.close()


# ---- 4. trickled bytes ------------------------------------------------------------------------

# One process of trickling connections from one source address, so that the clients' own work
# neither shares the bench's interpreter nor paces the other addresses. It sets its connections
# up (a large answer each, read only after the server's writes have stalled), prints "ready",
# trickles once it reads "go" and prints how many bytes went out.
TRICKLER = r"""
import select, socket, struct, sys, time
host, port, source, proto, count, seconds, pad = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], \
    int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])

def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload

def hpack_int(n, prefix_bits):
    top = (1 << prefix_bits) - 1
    if n < top:
        return bytes([n])
    out, n = [top], n - top
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    return bytes(out + [n])

def h2_request(sid, path, pad):
    # :method GET, :scheme http, then :path, :authority and x-pad as literals never indexed.
    block = b"\x82\x86\x04" + hpack_int(len(path), 7) + path + b"\x01\x01t"
    if pad:
        block += b"\x10\x05x-pad" + hpack_int(pad, 7) + b"a" * pad
    return frame(0x1, 0x5, sid, block)

def h1_request(path, pad):
    return b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n" + (b"X-Pad: " + b"a" * pad + b"\r\n" if pad else b"") + b"\r\n"

class Conn:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.inbuf, self.sid, self.todo, self.at, self.closed = b"", 1, b"", 0, False
        if proto == "h2":
            big = 16 << 20
            self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, struct.pack(">HIHI", 2, 0, 4, big))
                              + frame(0x4, 1, 0) + frame(0x8, 0, 0, struct.pack(">I", big))
                              + h2_request(1, b"/cache/entries", 0))
        else:
            self.sock.sendall(h1_request(b"/cache/entries", 0))

    def answer_read(self):
        # The first answer has ended: over HTTP/2 the frame with END_STREAM on stream 1, over
        # HTTP/1.1 the body its Content-Length announces.
        if proto == "h2":
            at = 0
            while len(self.inbuf) - at >= 9:
                n = int.from_bytes(self.inbuf[at:at + 3], "big")
                kind, flags, sid = self.inbuf[at + 3], self.inbuf[at + 4], int.from_bytes(self.inbuf[at + 5:at + 9], "big")
                if len(self.inbuf) - at < 9 + n:
                    break
                if sid == 1 and kind in (0, 1) and flags & 1:
                    return True
                at += 9 + n
            self.inbuf = self.inbuf[at:]
            return False
        head, sep, body = self.inbuf.partition(b"\r\n\r\n")
        if not sep:
            return False
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        return len(body) >= length

    def next_byte(self):
        if self.at == len(self.todo):
            if proto == "h2":
                self.sid += 2
                self.todo = h2_request(self.sid, b"/health", pad)
            else:
                self.todo = h1_request(b"/health", pad)
            self.at = 0
        b = self.todo[self.at:self.at + 1]
        self.at += 1
        return b

    def drain(self):
        while True:
            try:
                got = self.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError:
                got = b""
            if not got:
                self.closed = True
                return

conns = [Conn() for _ in range(count)]
time.sleep(0.5)  # every answer is larger than the socket buffers: the server's writes stall
for c in conns:
    while not c.answer_read():
        select.select([c.sock], [], [], 5)
        got = c.sock.recv(1 << 20)
        if not got:
            sys.exit("server closed a connection before its first answer ended")
        c.inbuf += got
    c.sock.setblocking(False)
print("ready", flush=True)
sys.stdin.readline()
sent, tick, start = 0, 0.001, time.monotonic()
next_at, drain_at = start, start
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    if now < next_at:
        time.sleep(next_at - now)
        continue
    # A late tick is not made up for: bytes sent together would arrive together.
    next_at = max(next_at + tick, now)
    for c in conns:
        if c.closed:
            continue
        try:
            sent += c.sock.send(c.next_byte())
        except BlockingIOError:
            c.at -= 1
        except OSError:
            c.closed = True
    if now >= drain_at:
        drain_at = now + 0.05
        for c in conns:
            if not c.closed:
                c.drain()
print("sent", sent, sum(c.closed for c in conns), flush=True)
"""


class LatencyProbe(threading.Thread):
    """A well-behaved HTTP/1.1 client on one keep-alive connection: GET /health every 50 ms."""

    def __init__(self, endpoint, every=0.05):
        super().__init__(daemon=True)
        self.endpoint, self.every = endpoint, every
        self.stop = threading.Event()
        self.latencies, self.failures = [], 0

    @staticmethod
    def whole(got):
        head, sep, body = got.partition(b"\r\n\r\n")
        if not sep:
            return False
        length = head.lower().split(b"content-length:")
        return len(length) == 2 and len(body) >= int(length[1].split(b"\r\n")[0])

    def run(self):
        sock = socket.create_connection(self.endpoint, timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while not self.stop.wait(self.every):
                started = time.perf_counter()
                try:
                    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    got = b""
                    while not self.whole(got):
                        more = sock.recv(4096)
                        if not more:
                            raise OSError("closed")
                        got += more
                    self.latencies.append(time.perf_counter() - started)
                except OSError:
                    self.failures += 1
                    sock.close()
                    sock = socket.create_connection(self.endpoint, timeout=5)
        finally:
            sock.close()


def perf_counts(pid, events):
    """Starts perf counting `events` in process `pid`; stop_perf returns {event: count}."""
    return subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(events), "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def stop_perf(proc):
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=20)
    counts = {}
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].strip().isdigit():
            counts[fields[2]] = int(fields[0])
    return counts


def trickle_phase(child, proto, connections, seconds, pad, count_syscalls):
    sources = ["127.0.0.2", "127.0.0.3"]
    host, port = child.endpoint
    procs = []
    for i, source in enumerate(sources):
        share = connections // len(sources) + (1 if i < connections % len(sources) else 0)
        procs.append(subprocess.Popen([sys.executable, "-c", TRICKLER, host, str(port), source, proto, str(share),
                                       str(seconds), str(pad)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True))
    try:
        for p in procs:
            line = p.stdout.readline().split()
            if line != ["ready"]:
                raise RuntimeError(f"trickling clients did not get ready: {line}")
        wait_quiet(child, cap=30, step=0.5, idle_cpu=0.02)
        probe = LatencyProbe(child.endpoint)
        probe.start()
        perf = perf_counts(child.pid, ["syscalls:sys_enter_epoll_ctl", "syscalls:sys_enter_epoll_wait"]) \
            if count_syscalls else None
        cpu0, started = child.cpu_s(), time.monotonic()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        results = [p.stdout.readline().split() for p in procs]
        cpu, took = child.cpu_s() - cpu0, time.monotonic() - started
        counts = stop_perf(perf) if perf else {}
        probe.stop.set()
        probe.join(timeout=10)
    finally:
        for p in procs:
            p.kill()
            p.wait()
    sent = sum(int(r[1]) for r in results if len(r) == 3 and r[0] == "sent")
    closed = sum(int(r[2]) for r in results if len(r) == 3 and r[0] == "sent")
    per_byte = cpu / sent * 1e6 if sent else float("nan")
    p50 = statistics.median(probe.latencies) * 1000 if probe.latencies else float("nan")
    name = "HTTP/2" if proto == "h2" else "HTTP/1.1"
    print(f"  {name:8}: {sent} bytes trickled in {took:.1f} s ({sent / took / connections:.0f} a second a "
          f"connection), engine {cpu:.2f} CPU-s ({cpu / took:.2f} cores): {per_byte:.1f} us a byte; "
          f"{closed} connections closed by the server; probe p50 {p50:.2f} ms over {len(probe.latencies)}"
          f"{f', {probe.failures} failed' if probe.failures else ''}")
    if counts:
        print(f"            epoll_ctl {counts.get('syscalls:sys_enter_epoll_ctl', 0)}, "
              f"epoll_wait {counts.get('syscalls:sys_enter_epoll_wait', 0)} in the engine over {took:.1f} s")
    return per_byte


def trickled_bytes(results, connections=50, seconds=10.0, pad=4096, count_syscalls=False):
    if count_syscalls and not shutil.which("perf"):
        print("  (perf not found: no syscall counts)")
        count_syscalls = False
    child = EngineChild()
    try:
        h2_cost = trickle_phase(child, "h2", connections, seconds, pad, count_syscalls)
        h1_cost = trickle_phase(child, "h1", connections, seconds, pad, count_syscalls)
    finally:
        child.close()
    ratio = h2_cost / h1_cost
    print(f"  CPU a trickled byte, HTTP/2 against HTTP/1.1: ratio {ratio:.2f}")
    results.append(("trickle: engine CPU a byte, HTTP/2", f"{h2_cost:.1f} us", "-", None))
    results.append(("trickle: engine CPU a byte, HTTP/1.1", f"{h1_cost:.1f} us", "-", None))
    results.append(("trickle: HTTP/2 / HTTP/1.1 a byte", f"{ratio:.2f}", "<= 1", ratio <= 1.0))


# ---- main -------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default="window0,h1hold,reset,slowloris,trickle")
    parser.add_argument("--skip-big", action="store_true", help="no runs with 20,000 entries")
    parser.add_argument("--trickle-conns", type=int, default=50, help="trickling connections in each phase")
    parser.add_argument("--count-syscalls", action="store_true",
                        help="count the engine's epoll_ctl and epoll_wait calls while bytes trickle (perf)")
    args = parser.parse_args()
    only = set(args.only.split(","))
    import quorvane
    print(f"module: {quorvane.__file__}")
    results = []
    if "window0" in only:
        print("\n1. window-0 hold (HTTP/2), each run on a fresh engine")
        window0(results, 1, ENTRIES, "h2 window-0, 1 connection")
        if not args.skip_big:
            window0(results, 1, BIG_ENTRIES, "h2 window-0, 1 connection, 20,000 entries")
        window0(results, 3, ENTRIES, "h2 window-0, 3 connections")
    if "h1hold" in only:
        print("\n1b. non-reading HTTP/1.1 clients")
        h1_hold(results, ENTRIES, "HTTP/1.1, 64 non-reading")
        if not args.skip_big:
            # Answers larger than the kernel's socket buffers stay in the engine until written.
            h1_hold(results, BIG_ENTRIES, "HTTP/1.1, 64 non-reading, 20,000 entries")
    if "reset" in only:
        print("\n2. reset burst (HTTP/2)")
        reset_burst(results)
    if "slowloris" in only:
        print("\n3. slowloris from 127.0.0.2, probes from 127.0.0.1")
        slowloris(results, "slowloris h2 preface", PREFACE + settings_frame([]), lambda: random.uniform(2.0, 3.0))
        slowloris(results, "slowloris HTTP/1.1 head", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                  lambda: 3.0)
    if "trickle" in only:
        print(f"\n4. trickled bytes: {args.trickle_conns} connections from 127.0.0.2-3, one byte a millisecond each, "
              f"after a stalled write")
        trickled_bytes(results, connections=args.trickle_conns, count_syscalls=args.count_syscalls)
    print("\nsummary")
    width = max(len(r[0]) for r in results) if results else 10
    print(f"  {'figure':<{width}}  {'measured':>22}  {'goal':>26}  met?")
    for name, measured, goal, met in results:
        verdict = "-" if met is None else ("yes" if met else "NO")
        print(f"  {name:<{width}}  {measured:>22}  {goal:>26}  {verdict}")


if __name__ == "__main__":
    main()
