"""The per-text query statistics and the context registry past their capacities, through
Engine.query against a local own-protocol backend. Every figure is a ratio within this one run:

  new texts      CPU seconds of the whole process per 1,000 new texts asked by 100 coroutines at
                 once, at 1k-10k texts (the statistics map filling) against 10k-11k, 27k-28k and
                 99k-100k (past its capacity of 10,000): goal at most 1.2x
  tracked        total_queries_tracked of GET /stats/queries after 10k, 13k, 28k and 200k records
                 (the last two rounds each text twice): goal at most 10,000 + the 100 in flight
  hot texts      per-hit microseconds of one coroutine asking 9,000 or 20,000 cached texts in turn
                 (20,000 is past the map's capacity, so every hit finds its text gone): goal 20k/9k
                 at most 1.5x
  contexts       per-hit microseconds over 10,000 cached (context, text) pairs whose contexts are 8,
                 20 or 10,000 names (the registry keeps ten): goal 20/8 and 10k/8 at most 1.5x

Run, with the module installed (scripts/test does):  python3 bench/query_records_bench.py
QUORVANE_BENCH_QUICK=1 leaves the 200k round and the 99k-100k step out; QUORVANE_BENCH_PARTS=new,hot,contexts
picks the parts.
"""
import asyncio
import json
import os
import pathlib
import random
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

import quorvane  # noqa: E402
from own_backend import OwnBackend  # noqa: E402

CONCURRENCY = 100
CAPACITY = 10_000
QUICK = os.environ.get("QUORVANE_BENCH_QUICK") == "1"
PARTS = set(os.environ.get("QUORVANE_BENCH_PARTS", "new,hot,contexts").split(","))


def write_config(url):
    cfg = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    cfg.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.pool]\nmax_connections = 10000\n')
    cfg.close()
    return cfg.name


def new_engine(url):
    config = write_config(url)
    try:
        return quorvane.Engine(config, ttl=36_000, max_entries=1_000_000, max_memory="8GiB",
                               dashboard_listen="127.0.0.1:0")
    finally:
        os.unlink(config)


def tracked(engine):
    with urllib.request.urlopen(f"http://{engine.dashboard_addr()}/stats/queries", timeout=30) as r:
        return json.loads(r.read())["total_queries_tracked"]


async def ask_all(engine, texts, contexts=None):
    """Asks every text once, CONCURRENCY at a time."""
    it = iter(range(len(texts)))

    async def worker():
        for i in it:
            if contexts is None:
                await engine.query(texts[i])
            else:
                await engine.query(texts[i], context=contexts[i])

    await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))


def text(tag, i):
    return f"{tag} steady state query number {i} about rust"


async def new_texts(url):
    """{step label: CPU seconds per 1,000 new texts} and {records: total_queries_tracked}."""
    engine = new_engine(url)
    await ask_all(engine, [text("warm", i) for i in range(200)])
    cpu, sizes = {}, {}
    done = 0
    marks = {10_000, 13_000, 28_000, 100_000}
    last = 100_000 if not QUICK else 28_000
    while done < last:
        batch = [text("new", i) for i in range(done, done + 1000)]
        start = time.process_time()
        await ask_all(engine, batch)
        cpu[done + 1000] = time.process_time() - start
        done += 1000
        if done in marks:
            sizes[done] = tracked(engine)
    if not QUICK:
        # 100,000 texts asked twice: the second ask of each is a hit on a text long gone from the map.
        await ask_all(engine, [text("new", i) for i in range(100_000)])
        sizes[200_000] = tracked(engine)
    engine.close()
    before = [cpu[k] for k in range(2_000, 10_001, 1000)]
    steps = {"1k-10k (filling)": sum(before) / len(before), "10k-11k": cpu[11_000], "27k-28k": cpu[28_000]}
    if not QUICK:
        steps["99k-100k"] = cpu[100_000]
    return steps, sizes


async def one_round(engine, texts, contexts, order):
    """(wall, CPU of the whole process) microseconds per hit of one pass over `order`."""
    wall, cpu = time.perf_counter(), time.process_time()
    if contexts is None:
        for i in order:
            await engine.query(texts[i])
    else:
        for i in order:
            await engine.query(texts[i], context=contexts[i])
    n = len(order)
    return (time.perf_counter() - wall) / n * 1e6, (time.process_time() - cpu) / n * 1e6


async def interleaved(cases, rounds=7):
    """{case: (wall us, CPU us)} per hit, the best of `rounds` passes, the cases taking turns so
    that a busy moment of the machine falls on all of them alike."""
    best = {}
    for _ in range(rounds):
        for name, (engine, texts, contexts) in cases.items():
            order = list(range(len(texts)))
            random.Random(5).shuffle(order)
            wall, cpu = await one_round(engine, texts, contexts, order)
            old = best.get(name, (wall, cpu))
            best[name] = (min(old[0], wall), min(old[1], cpu))
    return best


async def hot_texts(url):
    cases = {}
    for count in (9_000, 20_000):
        engine = new_engine(url)
        texts = [text(f"hot{count}", i) for i in range(count)]
        await ask_all(engine, texts)
        cases[count] = (engine, texts, None)
    out = await interleaved(cases)
    for engine, _, _ in cases.values():
        engine.close()
    return out


async def context_hits(url):
    cases = {}
    pairs = 10_000
    for names in (8, 20, 10_000):
        engine = new_engine(url)
        texts = [text("ctx", i) for i in range(pairs)]
        contexts = [f"agent-context-{i % names}" for i in range(pairs)]
        await ask_all(engine, texts, contexts)
        cases[names] = (engine, texts, contexts)
    out = await interleaved(cases)
    for engine, _, _ in cases.values():
        engine.close()
    return out


def line(label, value, unit=""):
    print(f"  {label:<44} {value:>10.3f}{unit}")


async def main():
    with OwnBackend() as backend:
        if "new" in PARTS:
            steps, sizes = await new_texts(backend.url)
            print("new texts: CPU s per 1,000 new texts (100 at once)")
            base = steps["1k-10k (filling)"]
            for label, v in steps.items():
                line(label, v, f" s   x{v / base:.2f}")
            print(f"tracked: total_queries_tracked (capacity {CAPACITY:,})")
            for records, n in sizes.items():
                print(f"  after {records:>7,} records {n:>10,}   {'ok' if n <= CAPACITY + CONCURRENCY else 'ABOVE'}")
            sys.stdout.flush()
        if "hot" in PARTS:
            hot = await hot_texts(backend.url)
            print("hot texts: us per hit, wall and process CPU")
            for count, (wall, cpu) in hot.items():
                print(f"  {count:>6,} texts   wall {wall:9.3f} us x{wall / hot[9_000][0]:7.2f}"
                      f"   cpu {cpu:9.3f} us x{cpu / hot[9_000][1]:7.2f}")
            sys.stdout.flush()
        if "contexts" in PARTS:
            ctx = await context_hits(backend.url)
            print("contexts: us per hit over 10,000 cached pairs, wall and process CPU")
            for names, (wall, cpu) in ctx.items():
                print(f"  {names:>6,} names   wall {wall:9.3f} us x{wall / ctx[8][0]:7.2f}"
                      f"   cpu {cpu:9.3f} us x{cpu / ctx[8][1]:7.2f}")


if __name__ == "__main__":
    asyncio.run(main())
