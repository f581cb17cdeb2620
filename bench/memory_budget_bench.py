"""Whether an Engine's max_memory still bounds the process once its entries are served as hits.

For each answer shape an Engine with the shape's max_memory asks the own-protocol fake many
distinct texts, each answered with results of its own of the shape's size, so that the cache
fills its budget several times over and evicts all along:

  without hits   each text once: a miss
  with hits      each text twice in a row: a miss, then a hit

Each run is a fresh process; the figure is the growth of its resident set from just before the
texts are asked to just after. A hit must not add to what its entry holds (no second copy of the
results for Python), so the two growths should differ by little: the shape's goal.

Shapes:
  large   64 MiB budget, 10 results of 20,000 bytes (about 330 entries fit), 1,500 texts, goal 8 MB
  small   32 MiB budget, 50 results of 300 bytes (about 2,000 entries fit), 8,000 texts, goal 6 MB
  tight   8 MiB budget, 10 results of 20,000 bytes (about 40 entries fit), 1,500 texts, goal 6 MB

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

# name: (budget, results per answer, content bytes per result, distinct texts, goal in MB)
SHAPES = {
    "large": ("64MiB", 10, 20_000, 1_500, 8),
    "small": ("32MiB", 50, 300, 8_000, 6),
    "tight": ("8MiB", 10, 20_000, 1_500, 6),
}
MB = 1 << 20


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def text(i):
    return f"memory budget probe {i} with some words"


async def ask_all(url, budget, results, texts, with_hits):
    import quorvane

    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
        path = f.name
    try:
        engine = quorvane.Engine(path, max_memory=budget, ttl=3600)
    finally:
        os.unlink(path)
    for i in range(8):  # threads, connections and allocator arenas settle before the baseline
        await engine.query(f"warm-up {i}", top_k=results)
        await engine.query(f"warm-up {i}", top_k=results)
    engine.clear()
    before = rss_bytes()
    statuses = {}
    for i in range(texts):
        for _ in range(2 if with_hits else 1):
            answer = await engine.query(text(i), top_k=results)
            statuses[answer.cache_status] = statuses.get(answer.cache_status, 0) + 1
    del answer
    grown = rss_bytes() - before
    stats = engine.stats()
    engine.close()
    return grown, stats


def child(url, shape, variant):
    budget, results, _, texts, _ = SHAPES[shape]
    grown, stats = asyncio.run(ask_all(url, budget, results, texts, variant == "hits"))
    print(grown, stats["hits"], stats["misses"], stats["size"])


def run_variant(url, shape, variant):
    out = subprocess.run([sys.executable, __file__, "--child", url, shape, variant], check=True,
                         capture_output=True, text=True).stdout.split()
    return tuple(map(int, out))


def main():
    from own_backend import OwnBackend

    verdicts = []
    with OwnBackend() as backend:
        for shape, (budget, results, content, texts, goal) in SHAPES.items():
            backend.script(mode="bulk", bulk_results=results, bulk_bytes=content)
            runs = {variant: run_variant(backend.url, shape, variant) for variant in ("no-hits", "hits")}
            print(f"{shape}: Engine(max_memory={budget!r}), {texts:,} texts, {results} results of {content:,} "
                  f"bytes each:")
            for variant, (grown, hits, misses, size) in runs.items():
                label = "with hits (miss, then hit)" if variant == "hits" else "without hits (one miss)"
                print(f"  {label:<28} RSS growth {grown / MB:8.1f} MB   hits {hits:>5}  misses {misses:>5}  "
                      f"entries at the end {size:>5}")
            diff = (runs["hits"][0] - runs["no-hits"][0]) / MB
            ok = diff <= goal
            verdicts.append(ok)
            print(f"  difference (with - without)  {diff:8.1f} MB   goal <= {goal} MB {'met' if ok else 'MISSED'}")
    print("all goals met" if all(verdicts) else "SOME GOALS MISSED")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
