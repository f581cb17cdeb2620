"""What an Engine keeps after it is closed and dropped, in rounds of create, use, close.

Each round creates an Engine, does one thing with it, closes it and drops it; after a warm-up the
process's resident memory and the bytes malloc holds are read before and after ROUNDS rounds, and
the growth is printed per round (goal: at most 4 KB a round). The variants:

  no server     an Engine without an observability server
  no request    the server listening, never connected to
  http1         one GET /health over HTTP/1.1 with Connection: close, read to the end
  http2         one GET /health over cleartext HTTP/2 (prior knowledge), answer read
  open http1    a keep-alive GET answered, the connection left open across close() and drop
  open http2    the same over HTTP/2
  open silent   a connection accepted that never sends a byte, left open across close() and drop

Run, with the module installed (scripts/test does): python3 bench/engine_close_bench.py [rounds]
"""
import ctypes
import gc
import os
import socket
import struct
import sys
import tempfile

import quorvane

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 600
WARMUP = 40
GOAL_KB = 4.0

_libc = ctypes.CDLL(None)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def malloc_in_use():
    """Bytes handed out by malloc (all arenas, mmapped blocks included); None without mallinfo2."""
    fn = getattr(_libc, "mallinfo2", None)
    if fn is None:
        return None
    fn.restype = _Mallinfo2
    m = fn()
    return m.uordblks + m.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def connect(engine):
    host, port = engine.dashboard_addr().rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.settimeout(10)
    return s


def read_to_end(s):
    while s.recv(65536):
        pass


def http1(engine, keep_alive=False):
    s = connect(engine)
    conn = "keep-alive" if keep_alive else "close"
    s.sendall(f"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: {conn}\r\n\r\n".encode())
    if not keep_alive:
        read_to_end(s)
        s.close()
        return None
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
    while len(body) < length:
        body += s.recv(65536)
    return s


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2(engine, keep_open=False):
    """GET /health on stream 1 (:method GET and :scheme http indexed, :path and :authority literal)."""
    s = connect(engine)
    block = b"\x82\x86\x04\x07/health\x01\x05bench"
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0) + frame(0x1, 0x5, 1, block))
    buf = b""
    done = False
    while not done:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + n:]
            if sid == 1 and kind in (0x0, 0x1) and flags & 0x1:
                done = True
    if keep_open:
        return s
    s.sendall(frame(0x7, 0, 0, struct.pack(">II", 1, 0)))
    s.close()
    return None


def silent(engine):
    s = connect(engine)
    return s


VARIANTS = [
    ("no server", False, None),
    ("no request", True, lambda e: None),
    ("http1", True, http1),
    ("http2", True, http2),
    ("open http1", True, lambda e: http1(e, keep_alive=True)),
    ("open http2", True, lambda e: http2(e, keep_open=True)),
    ("open silent", True, silent),
]


def round_(config, with_server, use):
    kwargs = {"dashboard_listen": "127.0.0.1:0"} if with_server else {}
    engine = quorvane.Engine(config, **kwargs)
    left_open = use(engine) if use else None
    engine.close()
    del engine
    if left_open is not None:
        left_open.close()


def measure(config, with_server, use, rounds):
    for _ in range(WARMUP):
        round_(config, with_server, use)
    gc.collect()
    rss0, heap0 = rss(), malloc_in_use()
    for _ in range(rounds):
        round_(config, with_server, use)
    gc.collect()
    rss1, heap1 = rss(), malloc_in_use()
    per_rss = (rss1 - rss0) / rounds / 1024
    per_heap = None if heap0 is None else (heap1 - heap0) / rounds / 1024
    return per_rss, per_heap


def main():
    only = os.environ.get("VARIANTS")
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "engine.toml")
        with open(config, "w") as f:
            f.write("[proxy]\n[proxy.retry]\nenabled = false\n")
        print(f"KB kept per round over {ROUNDS} rounds (after {WARMUP} warm-up rounds); goal <= {GOAL_KB:g} KB")
        print(f"{'variant':<14}{'RSS':>10}{'malloc':>10}")
        worst = 0.0
        for name, with_server, use in VARIANTS:
            if only and name not in only.split(","):
                continue
            per_rss, per_heap = measure(config, with_server, use, ROUNDS)
            heap = "-" if per_heap is None else f"{per_heap:.2f}"
            print(f"{name:<14}{per_rss:>10.2f}{heap:>10}", flush=True)
            worst = max(worst, per_rss)
        print(f"worst RSS growth {worst:.2f} KB a round: {'within' if worst <= GOAL_KB else 'OVER'} the goal")


if __name__ == "__main__":
    main()
