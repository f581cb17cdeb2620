"""Whether an Engine's max_memory still bounds the process once its entries are served as hits.

For each answer shape an Engine with the shape's max_memory asks the own-protocol fake many
distinct texts, each answered with results of its own of the shape's size, so that the cache
fills its budget several times over and evicts all along:

  without hits   each text once: a miss
  with hits      each text twice in a row: a miss, then a hit

Each run is a fresh process asking from 100 tasks at once; the figure is the growth of its
resident set from just before the texts are asked to just after. Two goals:

  growth / budget   once the budget is full the process grows by at most 1.5 times the budget
                    (large, small and one; the 8 MiB of tight is small beside the engine's own
                    per-thread and per-connection buffers)
                    (without hits; the entries' bookkeeping, the ghost keys, what the allocator
                    keeps of what the cache let go all count)
  with - without    a hit must not add to what its entry holds (no second copy of the results for
                    Python), so the two growths should differ by little: the shape's own goal

Shapes:
  large   64 MiB budget, 10 results of 20,000 bytes (about 330 entries fit), 1,500 texts, goal 8 MB
  small   32 MiB budget, 50 results of 300 bytes (about 2,000 entries fit), 8,000 texts, goal 6 MB
  tight   8 MiB budget, 10 results of 20,000 bytes (about 40 entries fit), 1,500 texts, goal 6 MB
  one     32 MiB budget, max_entries 300,000, one result of 20 bytes (about 95,000 entries fit),
          600,000 texts, so the ghost queue fills too; without hits only (slow: the fake answers
          a few thousand queries a second)

Run only some shapes by naming them:  python3 bench/memory_budget_bench.py large small

Run, with the module installed (scripts/test does):  python3 bench/memory_budget_bench.py
"""
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

# name: (budget, results per answer, content bytes per result, distinct texts, goal in MB, max_entries)
# The hits goal is None for a shape run without hits.
SHAPES = {
    "large": ("64MiB", 10, 20_000, 1_500, 8, None),
    "small": ("32MiB", 50, 300, 8_000, 6, None),
    "tight": ("8MiB", 10, 20_000, 1_500, 6, None),
    "one": ("32MiB", 1, 20, 600_000, None, 300_000),
}
GROWTH_GOAL = 1.5  # times the budget
GROWTH_SHAPES = {"large", "small", "one"}  # the shapes the growth goal is set for
CONCURRENCY = 100
MB = 1 << 20


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def text(i):
    return f"memory budget probe {i} with some words"


async def ask_all(url, budget, results, texts, with_hits, max_entries):
    import quorvane

    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
        path = f.name
    try:
        extra = {"max_entries": max_entries} if max_entries else {}
        engine = quorvane.Engine(path, max_memory=budget, ttl=3600, **extra)
    finally:
        os.unlink(path)
    for i in range(8):  # threads, connections and allocator arenas settle before the baseline
        await engine.query(f"warm-up {i}", top_k=results)
        await engine.query(f"warm-up {i}", top_k=results)
    engine.clear()
    before = rss_bytes()
    numbers = iter(range(texts))

    failed = 0

    async def task():
        nonlocal failed
        for i in numbers:
            for _ in range(2 if with_hits else 1):
                try:
                    await engine.query(text(i), top_k=results)
                except RuntimeError:  # the fake refused a connection: the text is just not stored
                    failed += 1

    await asyncio.gather(*(task() for _ in range(CONCURRENCY)))
    grown = rss_bytes() - before
    stats = engine.stats()
    stats["failed"] = failed
    engine.close()
    return grown, stats


def child(url, shape, variant):
    budget, results, _, texts, _, max_entries = SHAPES[shape]
    grown, stats = asyncio.run(ask_all(url, budget, results, texts, variant == "hits", max_entries))
    print(grown, stats["hits"], stats["misses"], stats["size"], stats["failed"])


def run_variant(url, shape, variant):
    out = subprocess.run([sys.executable, __file__, "--child", url, shape, variant], check=True,
                         capture_output=True, text=True).stdout.split()
    return tuple(map(int, out))


def budget_bytes(text):
    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    return int(text[:-3]) * units[text[-3:]]


def main(names):
    from own_backend import OwnBackend

    verdicts = []
    with OwnBackend() as backend:
        for shape, (budget, results, content, texts, goal, max_entries) in SHAPES.items():
            if names and shape not in names:
                continue
            backend.script(mode="bulk", bulk_results=results, bulk_bytes=content)
            variants = ("no-hits", "hits") if goal is not None else ("no-hits",)
            runs = {variant: run_variant(backend.url, shape, variant) for variant in variants}
            limit = f", max_entries={max_entries:,}" if max_entries else ""
            print(f"{shape}: Engine(max_memory={budget!r}{limit}), {texts:,} texts, {results} results of "
                  f"{content:,} bytes each:")
            for variant, (grown, hits, misses, size, failed) in runs.items():
                label = "with hits (miss, then hit)" if variant == "hits" else "without hits (one miss)"
                print(f"  {label:<28} RSS growth {grown / MB:8.1f} MB   hits {hits:>5}  misses {misses:>7}  "
                      f"entries at the end {size:>6}  failed {failed}")
            ratio = runs["no-hits"][0] / budget_bytes(budget)
            if shape in GROWTH_SHAPES:
                ok = ratio <= GROWTH_GOAL
                verdicts.append(ok)
                print(f"  growth / budget (without)    {ratio:8.2f} x    goal <= {GROWTH_GOAL} x  {'met' if ok else 'MISSED'}")
            else:
                print(f"  growth / budget (without)    {ratio:8.2f} x    (no goal: the engine's own buffers weigh "
                      f"on so small a budget)")
            if goal is not None:
                diff = (runs["hits"][0] - runs["no-hits"][0]) / MB
                ok = diff <= goal
                verdicts.append(ok)
                print(f"  difference (with - without)  {diff:8.1f} MB   goal <= {goal} MB {'met' if ok else 'MISSED'}")
    print("all goals met" if all(verdicts) else "SOME GOALS MISSED")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main(sys.argv[1:])
