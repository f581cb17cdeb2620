"""Engine against two plain-Python alternatives, on the local fake backend.

  (a) quorvane Engine
  (b) a dict TTL cache with asyncio single-flight in front of aiohttp
  (c) aiohttp straight to the backend

Figures: warm-hit throughput with 64 coroutines, miss latency (median of distinct cold queries),
and upstream requests for 1,000 concurrent identical cold queries.
Run: PYTHONPATH=build python3 bench/engine_bench.py
"""
import asyncio
import pathlib
import statistics
import sys
import tempfile
import time

import aiohttp

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

import quorvane  # noqa: E402
from own_backend import OwnBackend  # noqa: E402

WORKERS = 64
WARM_QUERIES = 20_000
COLD = 200
BURST = 1_000


class PlainCache:
    """(b): dict TTL cache + per-key single-flight futures + aiohttp."""

    def __init__(self, url, session, ttl=300):
        self.url, self.session, self.ttl = url, session, ttl
        self.entries, self.flights = {}, {}

    async def query(self, q, top_k=10):
        key = " ".join(q.lower().split())
        hit = self.entries.get(key)
        if hit and hit[0] > time.monotonic():
            return hit[1]
        flight = self.flights.get(key)
        if flight:
            return await flight
        fut = asyncio.get_running_loop().create_future()
        self.flights[key] = fut
        try:
            async with self.session.post(self.url + "/query", json={"query": q, "top_k": top_k}) as r:
                body = await r.json()
            self.entries[key] = (time.monotonic() + self.ttl, body)
            fut.set_result(body)
            return body
        except Exception as e:
            fut.set_exception(e)
            raise
        finally:
            del self.flights[key]


class Direct:
    """(c): every query goes to the backend."""

    def __init__(self, url, session):
        self.url, self.session = url, session

    async def query(self, q, top_k=10):
        async with self.session.post(self.url + "/query", json={"query": q, "top_k": top_k}) as r:
            return await r.json()


async def warm_throughput(client):
    await client.query("warm rust ownership")
    per = WARM_QUERIES // WORKERS

    async def worker():
        for _ in range(per):
            await client.query("warm rust ownership")

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(WORKERS)))
    return per * WORKERS / (time.perf_counter() - start)


async def miss_latency(client, tag):
    samples = []
    for i in range(COLD):
        start = time.perf_counter()
        await client.query(f"cold {tag} rust {i}")
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000


async def burst_calls(client, backend, tag):
    before = backend.requests()
    await asyncio.gather(*(client.query(f"burst {tag} vector search") for _ in range(BURST)))
    return backend.requests() - before


async def main():
    rows = []
    with OwnBackend() as backend:
        cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
        cfg.write(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.pool]\nmax_connections = 10000\n')
        cfg.close()
        engine = quorvane.Engine(cfg.name)
        connector = aiohttp.TCPConnector(limit=100)
        async with aiohttp.ClientSession(connector=connector) as session:
            for name, client in (("quorvane Engine", engine), ("dict cache + single-flight", PlainCache(
                    backend.url, session)), ("aiohttp direct", Direct(backend.url, session))):
                tag = name.split()[0]
                warm = await warm_throughput(client)
                miss = await miss_latency(client, tag)
                calls = await burst_calls(client, backend, tag)
                rows.append((name, warm, miss, calls))
        engine.close()
    print(f"{'client':<28} {'warm hits/s (64 coros)':>24} {'miss p50 ms':>12} {'upstream calls/1000':>20}")
    for name, warm, miss, calls in rows:
        print(f"{name:<28} {warm:>24,.0f} {miss:>12.2f} {calls:>20}")
    base = rows[2][1]
    print("\nwarm-hit throughput relative to aiohttp direct: " +
          ", ".join(f"{n}: {w / base:.1f}x" for n, w, _, _ in rows))


if __name__ == "__main__":
    asyncio.run(main())
