"""The observability server under load, with every figure a ratio or time measured in this run.

  scrape         GET /metrics/prometheus and GET /cache/entries over HTTP/1.1 keep-alive with
                 10,000 cached entries: median and p95 time per scrape (goal: under 20 ms)
  warm hits      Engine.query warm-hit throughput while a separate process polls every route
                 10 times a second, as a ratio to the same run without it (goal >= 0.95); runs
                 alternate A/B so drift on a shared machine falls on both sides
  shared walks   an engine in a child process of its own (its CPU seconds, utime + stime, and its
                 peak resident memory, VmHWM reset through clear_refs, read from /proc), 100,000
                 cached entries: 1 client, then 50 clients at once, each asking GET /cache/integrity
                 20 times back to back on its own keep-alive connection; the engine's CPU per
                 answer and for the whole poll, 50 clients against 1 (goal: at most 2, a walk
                 running and one shared walk behind it per round of polls).
                 Then with 200,000 entries, 8 clients asking GET /cache/entries at once: the
                 engine's peak memory over its resident memory before, and the statuses.

Run with the module installed (scripts/test does):  python3 bench/observability_bench.py
    [--only scrape,warm,walks] [--walk-entries N] [--big-entries N]
"""
import argparse
import asyncio
import http.client
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

import quorvane  # noqa: E402
from own_backend import OwnBackend  # noqa: E402

ENTRIES = 10_000
SCRAPES = 30
WARM_KEYS = 100
ROUND_S = 2.0
ROUNDS = 3
ROUTES = ["/health", "/ready", "/pool", "/metrics/prometheus", "/peer/status", "/debug/runtime",
          "/debug/runtime/dump", "/stats", "/stats/queries", "/metrics", "/audit", "/circuit", "/queue", "/clients",
          "/cache/integrity", "/cache/upstreams", "/cache/entries", "/contexts", "/contexts/current",
          "/contexts/global/stats", "/dashboard", "/dashboard/app.js"]

# The poller: every route once per tick, ten ticks a second, on one keep-alive connection.
POLLER = r"""
import http.client, sys, time
host, port = sys.argv[1].rsplit(":", 1)
routes = sys.argv[2].split(",")
conn = http.client.HTTPConnection(host, int(port), timeout=30)
print("ready", flush=True)
while True:
    tick = time.monotonic()
    for r in routes:
        conn.request("GET", r)
        conn.getresponse().read()
    time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
"""


def scrape_times(addr, path):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    times, size = [], 0
    for _ in range(SCRAPES):
        start = time.perf_counter()
        conn.request("GET", path)
        body = conn.getresponse().read()
        times.append(time.perf_counter() - start)
        size = len(body)
    conn.close()
    times.sort()
    return statistics.median(times) * 1000, times[int(len(times) * 0.95) - 1] * 1000, size


async def fill(engine):
    sem = asyncio.Semaphore(64)

    async def one(i):
        async with sem:
            await engine.query(f"observability bench entry {i}")

    await asyncio.gather(*(one(i) for i in range(ENTRIES)))


async def warm_rate(engine):
    keys = [f"warm key {i}" for i in range(WARM_KEYS)]
    for k in keys:
        await engine.query(k)
    n, deadline = 0, time.perf_counter() + ROUND_S
    start = time.perf_counter()
    while time.perf_counter() < deadline:
        for k in keys:
            await engine.query(k)
        n += len(keys)
    return n / (time.perf_counter() - start)


# A backend of quorvane's own protocol that answers every query at once with one short result,
# fast enough to fill a million entries; prints its port, serves until killed.
FAST_BACKEND = r"""
import asyncio, socket, sys
BODY = b'{"results":[{"id":"doc-1","score":1.0,"content":"a short cached answer"}]}'
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY)

async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if length:
                await reader.readexactly(length)
            writer.write(ANSWER)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
"""

# The engine of the shared-walks figures: fills the cache from the fast backend, prints its
# dashboard address and pid, then waits for its stdin to close.
WALK_CHILD = r"""
import asyncio, os, subprocess, sys, tempfile
import quorvane

entries = int(sys.argv[2])
backend = subprocess.Popen([sys.executable, "-c", sys.argv[3]], stdout=subprocess.PIPE, text=True)
url = f"http://127.0.0.1:{int(backend.stdout.readline())}"

async def fill(engine):
    sem = asyncio.Semaphore(256)
    async def one(i):
        async with sem:
            await engine.query(f"walk bench entry {i} of {entries}")
    await asyncio.gather(*(one(i) for i in range(entries)))

try:
    cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    cfg.write(f'[proxy]\nupstream_url = "{url}"\nmax_entries = {entries * 2}\n')
    cfg.close()
    engine = quorvane.Engine(cfg.name, ttl=3600, max_memory="8GiB", dashboard_listen="127.0.0.1:0")
    asyncio.run(fill(engine))
    backend.kill()
    print("ready", engine.dashboard_addr(), os.getpid(), engine.stats()["size"], flush=True)
    sys.stdin.read()
    engine.close()
    os.unlink(cfg.name)
finally:
    backend.kill()
    backend.wait()
"""


class WalkChild:
    def __init__(self, entries):
        start = time.monotonic()
        self.proc = subprocess.Popen([sys.executable, "-c", WALK_CHILD, str(ROOT / "tests" / "fakes"), str(entries),
                                      FAST_BACKEND],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "ready":
            self.close()
            raise RuntimeError(f"engine child did not start: {words}")
        self.addr, self.pid, size = words[1], int(words[2]), int(words[3])
        print(f"  [engine pid {self.pid}: {size} entries cached in {time.monotonic() - start:.1f} s]")

    def cpu_s(self):
        fields = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory_kib(self, what):
        for line in pathlib.Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith(what + ":"):
                return int(line.split()[1])
        return 0

    def reset_peak(self):
        pathlib.Path(f"/proc/{self.pid}/clear_refs").write_text("5")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def poll_at_once(addr, path, clients, times):
    """`clients` threads, each on its own connection, ask `path` `times` times back to back, all
    starting together; the statuses seen, counted."""
    host, port = addr.rsplit(":", 1)
    start = threading.Barrier(clients)
    statuses, lock = {}, threading.Lock()

    def client():
        conn = http.client.HTTPConnection(host, int(port), timeout=600)
        start.wait()
        for _ in range(times):
            conn.request("GET", path)
            res = conn.getresponse()
            res.read()
            with lock:
                statuses[res.status] = statuses.get(res.status, 0) + 1
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def shared_walks(walk_entries, big_entries):
    polls = 20
    print(f"\nGET /cache/integrity with {walk_entries:,} entries, {polls} polls per client")
    child = WalkChild(walk_entries)
    try:
        cpu = {}
        for clients in (1, 50):
            before, wall = child.cpu_s(), time.perf_counter()
            statuses = poll_at_once(child.addr, "/cache/integrity", clients, polls)
            cpu[clients] = child.cpu_s() - before
            answers = sum(statuses.values())
            print(f"  {clients:>2} client(s): {answers} answers {statuses}  engine CPU {cpu[clients]:7.2f} s "
                  f"({cpu[clients] / answers * 1000:8.2f} ms per answer)  wall {time.perf_counter() - wall:6.2f} s")
        ratio = cpu[50] / cpu[1]
        print(f"  CPU of 50 clients polling over 1 client polling: {ratio:.2f}  "
              f"per answer: {ratio / 50:.3f}  goal <= 2: {'meets' if ratio <= 2.0 else 'MISSES'}")
    finally:
        child.close()
    print(f"\nGET /cache/entries with {big_entries:,} entries, 8 clients at once")
    child = WalkChild(big_entries)
    try:
        rss = child.memory_kib("VmRSS")
        child.reset_peak()
        statuses = poll_at_once(child.addr, "/cache/entries", 8, 1)
        peak = child.memory_kib("VmHWM")
        print(f"  statuses {statuses}  resident before {rss / 1024:7.1f} MiB  peak {peak / 1024:7.1f} MiB  "
              f"peak growth {(peak - rss) / 1024:7.1f} MiB")
    finally:
        child.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="scrape,warm,walks")
    ap.add_argument("--walk-entries", type=int, default=100_000)
    ap.add_argument("--big-entries", type=int, default=200_000)
    args = ap.parse_args()
    only = set(args.only.split(","))
    if "walks" in only:
        shared_walks(args.walk_entries, args.big_entries)
    if not only & {"scrape", "warm"}:
        return
    with OwnBackend() as backend:
        cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
        cfg.write(f'[proxy]\nupstream_url = "{backend.url}"\nmax_entries = {ENTRIES * 2}\n')
        cfg.close()
        engine = quorvane.Engine(cfg.name, ttl=3600, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        start = time.perf_counter()
        asyncio.run(fill(engine))
        print(f"filled {engine.stats()['size']} entries in {time.perf_counter() - start:.1f} s")

        print("\nscrape with 10,000 entries (HTTP/1.1 keep-alive, includes the client's read)")
        for path in [] if "scrape" not in only else ["/metrics/prometheus", "/cache/entries"]:
            med, p95, size = scrape_times(addr, path)
            verdict = "meets" if med < 20 else "MISSES"
            print(f"  {path:<22} median {med:6.2f} ms  p95 {p95:6.2f} ms  {size / 1024:8.1f} KiB  "
                  f"goal < 20 ms: {verdict}")

        print("\nwarm-hit throughput with a poller on every route 10x/s, against none")
        quiet, polled = [], []
        for _ in range(ROUNDS if "warm" in only else 0):
            quiet.append(asyncio.run(warm_rate(engine)))
            poller = subprocess.Popen([sys.executable, "-c", POLLER, addr, ",".join(ROUTES)],
                                      stdout=subprocess.PIPE, text=True)
            poller.stdout.readline()
            try:
                polled.append(asyncio.run(warm_rate(engine)))
            finally:
                poller.kill()
                poller.wait()
        q, p = statistics.median(quiet or [1]), statistics.median(polled or [1])
        ratio = p / q
        print(f"  without poller {q:10.0f} q/s   with poller {p:10.0f} q/s   ratio {ratio:.3f}  "
              f"goal >= 0.95: {'meets' if ratio >= 0.95 else 'MISSES'}")
        engine.close()
        os.unlink(cfg.name)


if __name__ == "__main__":
    main()
