"""How many backend requests a burst of queries on one text costs when its callers ask different top_k,
each build against another within one run.

Each row is a child interpreter of its own against the tests' fake own-protocol backend (another
process; 1,000 results ranked for every text, each answer after --delay-ms, so that a burst arrives
while a request is in the air), with an engine of the default configuration:

  50, 500 mix           that many queries at once, top_k drawn from {none, 0, 1, 3, 10, 50, 1000}
  2,000 mix, held       the leader's request (top_k 3) held at the backend while 2,000 such queries
                        arrive, then let go
  3,000 0|1000, held    the leader (top_k 3) held while 1,500 ask 0 and 1,500 ask 1000

For each it prints the backend requests, the answers that were frozen, failed or held another
number of results than their own ask would get from a fresh fetch (10 for none and for 0), and the
status of a query on another text right after (200, or the error it raised).

Run, with the module to measure first on PYTHONPATH:
  PYTHONPATH=build/dev python3 bench/burst_requests_bench.py [--before DIR ...] [--delay-ms N]
(each --before DIR: another build's module, found there; its variant is named after the folder)
"""
import argparse
import asyncio
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fakes"))
from own_backend import OwnBackend  # noqa: E402

TEXT = "agents share one cache"
MIX = [None, 0, 1, 3, 10, 50, 1000]
FROZEN = 4
ROWS = {
    "50 mix": dict(size=50),
    "500 mix": dict(size=500),
    "2,000 mix, held": dict(size=2000, held=True),
    "3,000 0|1000, held": dict(size=3000, held=True, halves=(0, 1000)),
}


def asks_of(row):
    if "halves" in row:
        lo, hi = row["halves"]
        return [lo] * (row["size"] // 2) + [hi] * (row["size"] - row["size"] // 2)
    rng = random.Random(row["size"])
    return [rng.choice(MIX) for _ in range(row["size"])]


def expected(k):
    return 10 if k in (None, 0) else k


async def held_at_backend(backend, n):
    while backend.stats()["held"] < n:
        await asyncio.sleep(0.01)


async def child(name, delay_ms):
    import quorvane

    row = ROWS[name]
    with OwnBackend() as backend:
        backend.script(mode="bulk", bulk_results=1000, bulk_bytes=16, delay_ms=delay_ms)
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(f'[proxy]\nupstream_url = "{backend.url}"\n')
        engine = quorvane.Engine(config=f.name)
        os.unlink(f.name)
        asks = asks_of(row)
        calls = []

        async def one(k):
            try:
                return await (engine.query(TEXT) if k is None else engine.query(TEXT, top_k=k))
            except RuntimeError as e:
                return e

        if row.get("held"):
            backend.script(hold=[TEXT])
            calls.append((3, asyncio.ensure_future(one(3))))
            await held_at_backend(backend, 1)
        calls += [(k, asyncio.ensure_future(one(k))) for k in asks]
        if row.get("held"):
            await asyncio.sleep(0.5)
            backend.release()
        answers = await asyncio.gather(*(c for _, c in calls))
        frozen = failed = wrong = 0
        for (k, _), a in zip(calls, answers):
            if isinstance(a, Exception):
                failed += 1
            elif a.cache_status == FROZEN:
                frozen += 1
            elif len(a.results) != expected(k):
                wrong += 1
        requests = backend.requests()
        try:
            await engine.query("an unrelated text", top_k=2)
            after = "200"
        except RuntimeError as e:
            after = str(e).split(": ", 1)[-1]
        engine.close()
    print("ROW " + json.dumps(dict(requests=requests, frozen=frozen, failed=failed, wrong=wrong, after=after)),
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--delay-ms", type=int, default=100)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args.child, args.delay_ms))
        return 0
    import quorvane

    dirs = {os.path.basename(os.path.normpath(d)): d for d in args.before}
    names = ["installed"] + list(dirs)
    print(f"burst requests bench, backend answering after {args.delay_ms} ms, module {quorvane.__file__}"
          + "".join(f", {name}: {d}" for name, d in dirs.items()))
    print(f"  {'burst':<20} {'build':<12} {'requests':>9} {'frozen':>7} {'failed':>7} {'wrong':>7}  then")
    for name in ROWS:
        for v in names:
            env = dict(os.environ)
            if v != "installed":
                env["PYTHONPATH"] = dirs[v] + os.pathsep + env.get("PYTHONPATH", "")
            proc = subprocess.run([sys.executable, str(HERE), "--child", name, "--delay-ms", str(args.delay_ms)],
                                  capture_output=True, text=True, env=env)
            rows = [json.loads(l[4:]) for l in proc.stdout.splitlines() if l.startswith("ROW ")]
            if proc.returncode != 0 or not rows:
                print(f"  {name:<20} {v[:12]:<12} exited {proc.returncode}: {proc.stderr.strip()[-300:]}")
                continue
            r = rows[0]
            print(f"  {name:<20} {v[:12]:<12} {r['requests']:>9} {r['frozen']:>7} {r['failed']:>7} {r['wrong']:>7}"
                  f"  {r['after']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
