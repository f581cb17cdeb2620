"""Whether an Engine's max_memory still bounds the process once its entries are served as hits.

An Engine with max_memory="8MiB" against the own-protocol fake answering 10 results of 20 KB each
(about 200 KB an entry, so some 40 entries fit) is asked 1,500 distinct texts:

  without hits   each text twice: a miss, then later a miss again (its key found in the ghost queue)
  with hits      each text three times: the same two misses, and right after the second a hit

Each run is a fresh process; the figure is the growth of its resident set from just before the
texts are asked to just after. Hits convert an entry's results for Python; those conversions must
go with their entries, so the two growths should differ by little (goal: within 24 MB).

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

TEXTS = 1_500
RESULTS = 10
CONTENT_BYTES = 20_000
BUDGET = "8MiB"
GOAL_MB = 24


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def text(i):
    return f"memory budget probe {i} with some words"


async def ask_all(url, with_hits):
    import quorvane

    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
        path = f.name
    try:
        engine = quorvane.Engine(path, max_memory=BUDGET, ttl=3600)
    finally:
        os.unlink(path)
    for i in range(8):  # threads, connections and allocator arenas settle before the baseline
        await engine.query(f"warm-up {i}")
    engine.clear()
    before = rss_bytes()
    statuses = {}

    async def ask(t):
        answer = await engine.query(t)
        statuses[answer.cache_status] = statuses.get(answer.cache_status, 0) + 1

    for i in range(TEXTS):
        await ask(text(i))
    for i in range(TEXTS):
        await ask(text(i))
        if with_hits:
            await ask(text(i))
    grown = rss_bytes() - before
    stats = engine.stats()
    engine.close()
    return grown, stats, statuses


def child(url, variant):
    grown, stats, statuses = asyncio.run(ask_all(url, variant == "hits"))
    print(grown, stats["hits"], stats["misses"], stats["size"], stats["evictions"])


def run_variant(url, variant):
    out = subprocess.run([sys.executable, __file__, "--child", url, variant], check=True, capture_output=True,
                         text=True).stdout.split()
    grown, hits, misses, size, evictions = map(int, out)
    return grown, hits, misses, size, evictions


def main():
    from own_backend import OwnBackend

    with OwnBackend() as backend:
        backend.script(mode="bulk", bulk_results=RESULTS, bulk_bytes=CONTENT_BYTES)
        runs = {variant: run_variant(backend.url, variant) for variant in ("no-hits", "hits")}
    mb = 1 << 20
    print(f"Engine(max_memory={BUDGET!r}), {TEXTS:,} texts, {RESULTS} results of {CONTENT_BYTES:,} bytes each:")
    for variant, (grown, hits, misses, size, evictions) in runs.items():
        label = "with hits (3 asks a text)" if variant == "hits" else "without hits (2 asks a text)"
        print(f"  {label:<30} RSS growth {grown / mb:8.1f} MB   hits {hits:>5}  misses {misses:>5}  "
              f"entries at the end {size:>4}  evictions {evictions:>5}")
    diff = (runs["hits"][0] - runs["no-hits"][0]) / mb
    verdict = "met" if diff <= GOAL_MB else "MISSED"
    print(f"  difference (with - without)    {diff:8.1f} MB   goal <= {GOAL_MB} MB {verdict}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
