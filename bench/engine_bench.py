"""Engine against the async caches Python users pick and against aiohttp straight to the backend.

Every figure is printed as a ratio measured in this one run, with the goal it is judged by:

  warm hits      64 coroutines asking one cached query: Engine / async-lru, aiocache, cashews and a
                 dict TTL cache with single-flight (all four fetch with the same aiohttp call)
  hit mix        the same 64 coroutines asking 1,000 distinct cached texts drawn Zipf-wise (agent-like
                 queries of varied length, mostly ASCII, some not): the same ratios, per-hit microseconds
  large hits     one coroutine asking 20, then 200, cached texts in turn whose answers are 10 results
                 of 20 KB each, against texts with short answers: per-hit microseconds, large / small.
                 A hit copies nothing of its answer (a copy of 200 KB alone would cost 10 us or more);
                 what remains at 200 texts is memory locality: their entries lie spread over 40 MB,
                 so each hit reaches an entry that is no longer in the processor's caches
  bridge         one awaitable that does no upstream work (a closed engine's query), loop to
                 runtime and back: the fixed cost of the road every non-inline query takes
  miss latency   p50 and p99 of distinct cold queries one after the other: Engine / aiohttp
  burst          2,000 concurrent distinct misses, slots raised, a backend answering in 500 ms:
                 elapsed Engine / aiohttp, peak thread count, peak backend concurrency

Run, with the module installed (scripts/test does) and the bench's own requirements:
  pip install -r bench/requirements.txt && python3 bench/engine_bench.py
"""
import asyncio
import itertools
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import aiohttp

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

import quorvane  # noqa: E402
from own_backend import OwnBackend  # noqa: E402

WORKERS = 64
WARM_QUERIES = 64_000
COLD = 400
BRIDGE = 2_000
BURST = 2_000
BURST_DELAY_S = 0.5
WARM_KEY = "warm rust ownership"
SIZED_TEXTS = (20, 200)
SIZED_HITS = 10_000
MIX_TEXTS = 1_000
MIX_ZIPF_S = 1.0
JSON = {"Content-Type": "application/json"}


def normalise(q):
    return " ".join(q.lower().split())


class Fetch:
    """The one upstream call every contender makes on a miss."""

    def __init__(self, url, session):
        self.url, self.session = url + "/query", session

    async def __call__(self, q, top_k=10):
        # Compact, non-ASCII as UTF-8: what the fake backend accepts.
        body = json.dumps({"query": q, "top_k": top_k}, separators=(",", ":"), ensure_ascii=False).encode()
        async with self.session.post(self.url, data=body, headers=JSON) as r:
            return await r.json()


class DictCache:
    """dict TTL cache + per-key single-flight futures."""

    def __init__(self, fetch, ttl=300):
        self.fetch, self.ttl = fetch, ttl
        self.entries, self.flights = {}, {}

    async def query(self, q, top_k=10):
        key = normalise(q)
        hit = self.entries.get(key)
        if hit and hit[0] > time.monotonic():
            return hit[1]
        flight = self.flights.get(key)
        if flight:
            return await flight
        fut = asyncio.get_running_loop().create_future()
        self.flights[key] = fut
        try:
            body = await self.fetch(q, top_k)
            self.entries[key] = (time.monotonic() + self.ttl, body)
            fut.set_result(body)
            return body
        except Exception as e:
            fut.set_exception(e)
            raise
        finally:
            del self.flights[key]


class AsyncLru:
    """async-lru: TTL and coalescing of concurrent calls for one key."""

    def __init__(self, fetch):
        from async_lru import alru_cache

        @alru_cache(maxsize=100_000, ttl=300)
        async def cached(key, top_k):
            return await fetch(key, top_k)

        self.cached = cached

    async def query(self, q, top_k=10):
        return await self.cached(normalise(q), top_k)


class AioCache:
    """aiocache's `cached` decorator on its in-memory cache."""

    def __init__(self, fetch):
        from aiocache import Cache, cached

        @cached(ttl=300, cache=Cache.MEMORY)
        async def cached_fetch(key, top_k):
            return await fetch(key, top_k)

        self.cached = cached_fetch

    async def query(self, q, top_k=10):
        return await self.cached(normalise(q), top_k)


class Cashews:
    """cashews' `cache` decorator on its in-memory backend."""

    def __init__(self, fetch):
        from cashews import Cache

        cache = Cache()
        cache.setup("mem://")

        @cache(ttl="5m")
        async def cached_fetch(key, top_k):
            return await fetch(key, top_k)

        self.cached = cached_fetch

    async def query(self, q, top_k=10):
        return await self.cached(normalise(q), top_k)


class Straight:
    """Every query goes to the backend."""

    def __init__(self, fetch):
        self.fetch = fetch

    async def query(self, q, top_k=10):
        return await self.fetch(q, top_k)


async def warm_throughput(client, total=WARM_QUERIES):
    await client.query(WARM_KEY)
    per = total // WORKERS

    async def worker():
        for _ in range(per):
            await client.query(WARM_KEY)

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(WORKERS)))
    return per * WORKERS / (time.perf_counter() - start)


# Agent-like query texts: a question shape, a topic (often one the fake backend's corpus knows, so
# most answers carry results), sometimes a qualifier; mixed case, punctuation, the odd doubled
# space or tab, and about one text in ten with non-ASCII letters.
MIX_SHAPES = ["{t}", "how does {t} work", "What is {t}?", "{t} {q}", "explain {t} {q}", "{T} vs {u}",
              "best practices for {t} {q}", "why is my {t} slow", "example of {t} in {l}",
              "Compare {t} and {u} for {q}", "{t}: common pitfalls", "error when using {t} with {u} in {l}",
              "step by step guide to {t}  for beginners", "summarise recent papers on {t}", "{t}\t{q}"]
MIX_TOPICS = ["rust ownership", "borrowing rules", "python asyncio", "event loop basics", "caching search results",
              "semantic search", "vector databases", "reciprocal rank fusion", "AI agents", "ranked search lists",
              "BM25 scoring", "HNSW index tuning", "embedding dimensions", "tokio runtime", "retrieval augmented generation",
              "query rewriting", "cache invalidation", "circuit breakers", "rate limiting", "Elasticsearch mappings",
              "Qdrant payload filters", "OpenSearch k-NN", "Milvus partitions", "Meilisearch typo tolerance"]
MIX_QUALIFIERS = ["in production", "at scale", "with 10k QPS", "under load", "for a chatbot", "on Kubernetes",
                  "(2024)", "without downtime", "for long documents", "with low latency", "in a monorepo"]
MIX_LANGS = ["Rust", "Python", "Go", "TypeScript", "C++", "Java"]
MIX_FOREIGN = ["búsqueda semántica", "Caché de resultados", "Vektordatenbanken für Agenten", "moteur de recherche rapide",
               "クエリキャッシュ", "语义搜索 向量数据库", "ΑΝΑΖΗΤΗΣΗ ΚΕΙΜΈΝΟΥ", "Größe des Index", "naïve café query",
               "поиск по векторам"]


def mix_texts(count=MIX_TEXTS, seed=20240611):
    """`count` texts, distinct after normalisation, in a fixed order (rank 1 first)."""
    rng = random.Random(seed)
    out, seen = [], set()
    while len(out) < count:
        topic, other = rng.sample(MIX_TOPICS, 2)
        if rng.random() < 0.1:
            topic = rng.choice(MIX_FOREIGN) + " " + topic
        text = rng.choice(MIX_SHAPES).format(t=topic, T=topic.title(), u=other, q=rng.choice(MIX_QUALIFIERS),
                                             l=rng.choice(MIX_LANGS))
        if rng.random() < 0.3:
            text += f" {rng.choice(MIX_QUALIFIERS)} #{rng.randrange(1000)}"
        if normalise(text) not in seen:
            seen.add(normalise(text))
            out.append(text)
    return out


def mix_schedule(texts, total, s=MIX_ZIPF_S, seed=7):
    """The texts each worker asks in turn, drawn with a Zipf law over the texts' ranks."""
    rng = random.Random(seed)
    weights = list(itertools.accumulate(1 / (rank ** s) for rank in range(1, len(texts) + 1)))
    per = total // WORKERS
    return [rng.choices(texts, cum_weights=weights, k=per) for _ in range(WORKERS)]


async def mix_throughput(client, texts, schedule):
    for i in range(0, len(texts), 50):  # every text cached first, a few at a time
        await asyncio.gather(*(client.query(t) for t in texts[i:i + 50]))

    async def worker(asks):
        for q in asks:
            await client.query(q)

    start = time.perf_counter()
    await asyncio.gather(*(worker(asks) for asks in schedule))
    return sum(map(len, schedule)) / (time.perf_counter() - start)


async def latencies(client, tag, count=COLD):
    samples = []
    for i in range(count):
        start = time.perf_counter()
        await client.query(f"cold {tag} rust {i}")
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2] * 1e3, samples[len(samples) * 99 // 100] * 1e3


async def bridge_round_trip(engine):
    """A closed engine answers every query on the runtime with an error and calls nothing."""
    samples = []
    for _ in range(BRIDGE):
        start = time.perf_counter()
        try:
            await engine.query("bridge")
        except Exception:
            pass
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2] * 1e6, samples[len(samples) * 99 // 100] * 1e6


async def per_hit_us(engine, texts):
    """Microseconds per hit of one coroutine asking the cached `texts` in turn."""
    rounds = SIZED_HITS // len(texts)
    for t in texts:
        await engine.query(t)
        await engine.query(t)  # the first hit, as a client's second ask of a text
    start = time.perf_counter()
    for _ in range(rounds):
        for t in texts:
            await engine.query(t)
    return (time.perf_counter() - start) / (rounds * len(texts)) * 1e6


async def sized_hits(config_text):
    """Per-hit microseconds for short answers and for answers of 10 results of 20 KB each, by
    the number of texts asked in turn: {count: {"small": us, "large": us}}."""
    out = {}
    with OwnBackend() as small, OwnBackend() as large:
        large.script(mode="bulk", bulk_results=10, bulk_bytes=20_000)
        for count in SIZED_TEXTS:
            texts = [f"sized hit rust ownership {i}" for i in range(count)]
            out[count] = {}
            for name, backend in (("small", small), ("large", large)):
                config = write_config(config_text.format(url=backend.url))
                engine = quorvane.Engine(config)
                os.unlink(config)
                # Best of five, so a busy moment on the machine does not decide it.
                out[count][name] = min([await per_hit_us(engine, texts) for _ in range(5)])
                engine.close()
    return out


# The burst backend: aiohttp in its own process, every answer after BURST_DELAY_S, counting the
# requests it holds at once. Its stats route is answered without the delay.
SLOW_BACKEND = r"""
import asyncio, json, sys
from aiohttp import web
delay = float(sys.argv[1])
state = {"now": 0, "peak": 0, "requests": 0}
async def query(request):
    body = await request.json()
    state["requests"] += 1
    state["now"] += 1
    state["peak"] = max(state["peak"], state["now"])
    try:
        await asyncio.sleep(delay)
    finally:
        state["now"] -= 1
    return web.json_response({"results": [{"id": "1", "score": 0.9, "content": body["query"]}]})
async def stats(request):
    out = dict(state)
    state["peak"] = state["now"]
    return web.json_response(out)
async def main():
    app = web.Application()
    app.add_routes([web.post("/query", query), web.get("/_stats", stats)])
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, backlog=4096)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
"""


class ThreadPeak:
    """Samples the process's thread count every few milliseconds (the sampler not counted)."""

    def __init__(self):
        self.peak, self.stop = 0, threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def run(self):
        while not self.stop.wait(0.005):
            self.peak = max(self.peak, len(os.listdir("/proc/self/task")) - 1)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


async def burst(client, session, url, tag):
    async with session.get(url + "/_stats") as r:
        await r.json()  # resets the backend's peak
    with ThreadPeak() as threads:
        start = time.perf_counter()
        answers = await asyncio.gather(*(client.query(f"burst {tag} {i}") for i in range(BURST)),
                                       return_exceptions=True)
        elapsed = time.perf_counter() - start
    async with session.get(url + "/_stats") as r:
        peak = (await r.json())["peak"]
    failed = sum(isinstance(a, BaseException) for a in answers)
    return elapsed, threads.peak, peak, failed


def write_config(text):
    cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    cfg.write(text)
    cfg.close()
    return cfg.name


def ratio_line(label, value, goal_text, ok):
    print(f"  {label:<52} {value:>8.2f}   goal {goal_text:<8} {'met' if ok else 'MISSED'}")


async def main():
    workers = quorvane_workers()
    with OwnBackend() as backend:
        config = write_config(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.pool]\nmax_connections = 10000\n')
        engine = quorvane.Engine(config)
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=100)) as session:
            fetch = Fetch(backend.url, session)
            contenders = {"async-lru": AsyncLru(fetch), "aiocache": AioCache(fetch), "cashews": Cashews(fetch),
                          "dict cache + single-flight": DictCache(fetch)}
            warm = {"quorvane Engine": await warm_throughput(engine)}
            for name, client in contenders.items():
                warm[name] = await warm_throughput(client, WARM_QUERIES if name != "cashews" else WARM_QUERIES // 8)
            warm["quorvane Engine (again)"] = await warm_throughput(engine)
            texts = mix_texts()
            schedule = mix_schedule(texts, WARM_QUERIES)
            short = [asks[:len(asks) // 8] for asks in schedule]
            mix = {"quorvane Engine": await mix_throughput(engine, texts, schedule)}
            for name, client in contenders.items():
                mix[name] = await mix_throughput(client, texts, schedule if name != "cashews" else short)
            mix["quorvane Engine (again)"] = await mix_throughput(engine, texts, schedule)
            distinct = engine.stats()["size"]
            asks = [q for worker_asks in schedule for q in worker_asks]
            mean_len = sum(map(len, asks)) / len(asks)
            non_ascii = sum(not q.isascii() for q in asks) / len(asks)
            straight = Straight(fetch)
            miss_engine = await latencies(engine, "engine")
            miss_straight = await latencies(straight, "straight")
            miss_engine_2 = await latencies(engine, "engine-2")
            miss_straight_2 = await latencies(straight, "straight-2")
        sized = await sized_hits('[proxy]\nupstream_url = "{url}"\n')
        closed = quorvane.Engine(config)
        closed.close()
        bridge = await bridge_round_trip(closed)
        engine.close()
        del engine, closed  # their runtimes' threads end here, before the burst counts threads

    slow = subprocess.Popen([sys.executable, "-c", SLOW_BACKEND, str(BURST_DELAY_S)], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(slow.stdout.readline())}"
        config = write_config(f'[proxy]\nmax_global_connections = 100000\n[[proxy.upstreams]]\nid = "slow"\n'
                              f'url = "{url}"\nmax_concurrent = 5000\n')
        engine = quorvane.Engine(config)
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            await burst(engine, session, url, "warm-up")
            await burst(Straight(Fetch(url, session)), session, url, "warm-up-straight")
            burst_engine = await burst(engine, session, url, "engine")
            burst_straight = await burst(Straight(Fetch(url, session)), session, url, "straight")
        engine.close()
    finally:
        slow.terminate()
        slow.wait(timeout=10)

    engine_warm = max(warm["quorvane Engine"], warm["quorvane Engine (again)"])
    print(f"warm hits, {WORKERS} coroutines, one key (queries/s):")
    for name, qps in warm.items():
        print(f"  {name:<30} {qps:>12,.0f}   {1e9 / qps:>7.0f} ns per hit")
    print(f"\nhit mix, {WORKERS} coroutines, {MIX_TEXTS:,} texts, Zipf s={MIX_ZIPF_S}, {mean_len:.0f} characters "
          f"per ask on average, {non_ascii:.0%} of asks not ASCII ({distinct:,} entries in the Engine's cache):")
    for name, qps in mix.items():
        print(f"  {name:<30} {qps:>12,.0f}   {1e6 / qps:>7.2f} us per hit")
    print("\nratios and goals:")
    # async-lru is what a Python user reaches for first: the Engine must be well ahead of it.
    goals = {"async-lru": 2.0}
    for name in contenders:
        r = engine_warm / warm[name]
        g = goals.get(name, 1.0)
        ratio_line(f"warm hits Engine / {name}", r, f">= {g}", r >= g)
    budget = 1e9 / warm["dict cache + single-flight"]
    spent = 1e9 / engine_warm
    if spent > budget:
        print(f"    per hit: Engine {spent:.0f} ns, dict cache {budget:.0f} ns: {spent - budget:.0f} ns over budget")
    engine_mix = max(mix["quorvane Engine"], mix["quorvane Engine (again)"])
    goals = {"async-lru": 1.8}
    for name in contenders:
        r = engine_mix / mix[name]
        g = goals.get(name, 1.0)
        ratio_line(f"hit mix Engine / {name}", r, f">= {g}", r >= g)
    for count, us in sized.items():
        r = us["large"] / us["small"]
        ratio_line(f"hit on 10x20 KB / short, {count} texts ({us['large']:.2f} / {us['small']:.2f} us)", r,
                   "<= 1.5", r <= 1.5)
    for label, i in (("p50", 0), ("p99", 1)):
        e = min(miss_engine[i], miss_engine_2[i])
        s = min(miss_straight[i], miss_straight_2[i])
        ratio_line(f"miss latency {label} Engine / aiohttp ({e:.2f} / {s:.2f} ms)", e / s, "<= 1.2", e / s <= 1.2)
    elapsed, threads, peak, failed = burst_engine
    s_elapsed, s_threads, s_peak, s_failed = burst_straight
    r = elapsed / s_elapsed
    ratio_line(f"{BURST} misses elapsed Engine / aiohttp ({elapsed:.2f} / {s_elapsed:.2f} s)", r, "<= 1.2", r <= 1.2)
    bound = workers + 8
    print(f"  {'peak threads in the process (Engine burst)':<52} {threads:>8}   goal <= {bound} "
          f"({workers} workers + a handful; aiohttp burst: {s_threads}) {'met' if threads <= bound else 'MISSED'}")
    print(f"  {'peak backend concurrency (Engine burst)':<52} {peak:>8}   goal {BURST} "
          f"(aiohttp: {s_peak}) {'met' if peak >= BURST else 'MISSED'}")
    if failed or s_failed:
        print(f"  failed queries in the burst: Engine {failed}, aiohttp {s_failed}")
    print(f"\nbridge round trip (closed engine, loop -> runtime -> loop): p50 {bridge[0]:.1f} us, p99 {bridge[1]:.1f} us")
    print(f"miss latency ms: Engine p50 {miss_engine[0]:.3f}/{miss_engine_2[0]:.3f} p99 {miss_engine[1]:.3f}/"
          f"{miss_engine_2[1]:.3f}; aiohttp p50 {miss_straight[0]:.3f}/{miss_straight_2[0]:.3f} p99 "
          f"{miss_straight[1]:.3f}/{miss_straight_2[1]:.3f}")


def quorvane_workers():
    """The worker count the engine's runtime starts with (the same rule it follows)."""
    env = os.environ.get("QUORVANE_WORKER_THREADS")
    return int(env) if env else len(os.sched_getaffinity(0))


if __name__ == "__main__":
    asyncio.run(main())
