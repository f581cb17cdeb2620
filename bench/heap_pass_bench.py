"""What keeping the cache's memory dense costs: a large cache at rest and under churn after the
answers' sizes moved on, when the holes the evictions leave are scattered over slabs that stay
well filled. Run it once per build to compare (PYTHONPATH picks the module); every figure comes
from one run.

  rest    max_memory 48 MiB, max_entries 10^6: some 100,000 entries of ~150 B answers, two in
          three asked again, then answers of ~1.2 KB evicting the rest; then 1,000 new queries
          trickled over 25 s (10 s quick). The process's CPU seconds during the trickle, and the
          entries the cache moved.
  churn   max_memory 40 MiB: some 70,000 entries after the same shift, then 75 % hits over them and
          25 % new misses, 32 in flight, for 120 s (600 s with --full): CPU per query, queries a
          second, the misses' p99; beside it one thread asks hits alone: the slowest of its
          lookups and their p99.9 (a lookup that waits on anything the cache does off the road
          shows here).

  python3 bench/heap_pass_bench.py [--full] [--only rest,churn]
"""
import argparse
import asyncio
import os
import pathlib
import random
import statistics
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import steady_state_bench as b  # noqa: E402

MiB = 1 << 20


def process_cpu():
    return time.process_time()


def moved(engine):
    """The cache's heap passes and the entries they moved so far, where the build reports them."""
    probe = getattr(type(engine), "_memory_return", None)
    m = probe() if probe else {}
    if "cache_heap_passes" not in m:
        return "(not reported)"
    return (f"{m['cache_heap_entries_moved']:,} in {m['cache_heap_passes']:,} passes, "
            f"slack {m['cache_heap_entry_slack'] / MiB:.1f} MiB")


async def shifted(engine, tag, small, large, again_share=2 / 3):
    """Fills the cache with `small` answers of ~150 B, asks two in three of them again, then lets
    `large` answers of ~1.2 KB evict the rest: the small entries left are spread over their slabs."""
    texts = [f"{b.text(tag, i)} ~size=150~" for i in range(small)]
    await b.ask(engine, texts)
    step = round(1 / (1 - again_share))
    hot = [t for i, t in enumerate(texts) if i % step != 0]
    await b.ask(engine, hot)
    await b.ask(engine, [f"{b.text(tag + '-big', i)} ~size=1200~" for i in range(large)])
    return hot


async def section_rest(args):
    with b.Backend() as backend:
        engine = b.make_engine(backend.url, max_memory="48MiB", max_entries=1_000_000)
        await shifted(engine, "rest", 110_000, 12_000)
        await asyncio.sleep(3)  # what the shift started settles
        seconds = 25 if args.full else 10
        before = moved(engine)
        cpu0, t0 = process_cpu(), time.monotonic()
        for i in range(1_000):
            await engine.query(f"{b.text('trickle', i)} ~size=150~")
            await asyncio.sleep(max(0.0, t0 + seconds * (i + 1) / 1_000 - time.monotonic()))
        cpu = process_cpu() - cpu0
        size = engine.stats()["size"]
        print(f"rest: {cpu:.2f} CPU-s over {time.monotonic() - t0:.1f} s for 1,000 trickled queries; "
              f"{size:,} entries; moved before the trickle {before}, after it {moved(engine)}", flush=True)
        engine.close()


def prober(engine, texts, stop, out):
    """Asks cached texts one at a time on a thread and event loop of its own: each is a fresh hit
    answered on this thread, so its time is the lookup's and the hand-over's."""
    async def run():
        times = []
        i = 0
        while not stop.is_set():
            t0 = time.perf_counter()
            await engine.query(texts[i % len(texts)])
            times.append(time.perf_counter() - t0)
            i += 1
            if i % 64 == 0:
                await asyncio.sleep(0.001)
        out.extend(times)
    asyncio.run(run())


async def section_churn(args):
    with b.Backend() as backend:
        engine = b.make_engine(backend.url, max_memory="40MiB", max_entries=1_000_000)
        hot = await shifted(engine, "churn", 95_000, 8_000)
        await asyncio.sleep(3)
        seconds = 600 if args.full else 120
        rng = random.Random(7)
        probe_times, stop = [], threading.Event()
        probe = threading.Thread(target=prober, args=(engine, hot[-2_000:], stop, probe_times))
        miss_times, queries, new = [], 0, 0
        if os.environ.get("HEAP_PASS_BENCH_MARK"):  # for a profiler to attach to the churn alone
            pathlib.Path(os.environ["HEAP_PASS_BENCH_MARK"]).write_text(str(os.getpid()))
        cpu0, t0 = process_cpu(), time.monotonic()
        probe.start()

        async def one(text, is_miss):
            s = time.perf_counter()
            await engine.query(text)
            if is_miss:
                miss_times.append(time.perf_counter() - s)

        while time.monotonic() - t0 < seconds:
            batch = []
            for _ in range(32):
                if rng.random() < 0.25:
                    batch.append(one(f"{b.text('churn-new', new)} ~size={rng.choice((150, 400, 1200))}~", True))
                    new += 1
                else:
                    batch.append(one(hot[rng.randrange(len(hot))], False))
            await asyncio.gather(*batch, return_exceptions=True)
            queries += len(batch)
        wall = time.monotonic() - t0
        cpu = process_cpu() - cpu0
        stop.set()
        probe.join()
        miss_times.sort()
        probe_times.sort()
        p99 = miss_times[int(0.99 * (len(miss_times) - 1))] if miss_times else float("nan")
        p999 = probe_times[int(0.999 * (len(probe_times) - 1))] if probe_times else float("nan")
        print(f"churn: {cpu / queries * 1e6:.1f} us CPU per query; {queries / wall:,.0f} queries/s; "
              f"miss p99 {p99 * 1e3:.1f} ms over {len(miss_times):,} misses; probe: {len(probe_times):,} lookups, "
              f"p99.9 {p999 * 1e3:.2f} ms, slowest {probe_times[-1] * 1e3 if probe_times else float('nan'):.2f} ms; "
              f"{engine.stats()['size']:,} entries; moved {moved(engine)}", flush=True)
        engine.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--only", default="rest,churn")
    args = parser.parse_args()
    import quorvane
    print(f"heap pass bench ({'full' if args.full else 'quick'}), module {quorvane.__file__}, "
          f"{os.cpu_count()} cores", flush=True)
    for name in args.only.split(","):
        {"rest": section_rest, "churn": section_churn}[name] and asyncio.run(
            {"rest": section_rest, "churn": section_churn}[name](args))
    for what, n in b.FAILED.items():
        print(f"  {n:,} queries failed: {what}")


if __name__ == "__main__":
    main()
