"""Instructions per hit, per miss and per burst of 50 queries sharing one flight, each build against another,
counted by valgrind's callgrind: a count, not a time, so it holds on a loaded machine where the top_k
bench's microseconds wander by a third.

Each figure is the difference of two runs of one child interpreter (valgrind --tool=callgrind, its
whole process: the event loop and every runtime thread) that differ only in how many operations they
do, divided by that difference, so start-up and the fill cancel out:

  hit    an engine over the steady-state bench's fake backend (10 results of 200 content bytes) with
         100 texts cached, asked top_k=10 in turn: 200 and 10,200 hits
  miss   distinct texts asking top_k=10, 8 in flight: 80 and 480 misses
  burst  50 identical queries at once asking top_k=10 of a text not cached, against the tests' fake
         own-protocol backend answering after 300 ms, so that all 50 share the one flight (one miss,
         49 followers): 5 and 25 bursts

Each figure is taken --reps times per build; the rows print each build's mean and the ratio of the
installed build's mean to each other build's. The spread that remains comes from the runtime's
per-process hash seeds and thread timing (about 1 % for a hit).

Needs valgrind (Debian's package). Run, with the module to measure first on PYTHONPATH:
  PYTHONPATH=build/dev python3 bench/query_instructions_bench.py [--before DIR ...] [--reps N] [--jobs N]
      [--ops hit,miss,burst]
(each --before DIR: another build's module, found there; its variant is named after the folder)
"""
import argparse
import asyncio
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fakes"))

OPS = {"hit": (200, 10_200), "miss": (80, 480), "burst": (5, 25)}
BURST = 50


async def child(op, n):
    import steady_state_bench as ssb

    if op == "burst":
        import quorvane
        from own_backend import OwnBackend

        with OwnBackend() as backend:
            backend.script(mode="bulk", bulk_results=10, bulk_bytes=200, delay_ms=300)
            with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
                f.write(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n')
            engine = quorvane.Engine(config=f.name)
            os.unlink(f.name)
            for i in range(n):
                t = ssb.text("burst", i)
                answers = await asyncio.gather(*(engine.query(t, top_k=10) for _ in range(BURST)))
                assert all(a.cache_status == 2 for a in answers), "a query of the burst came after its flight"
            assert engine.stats()["misses"] == n, "a burst asked the backend more than once"
            engine.close()
        return
    with ssb.Backend(10, 200) as backend:
        engine = ssb.make_engine(backend.url)
        texts = [ssb.text("hit", i) for i in range(100)]
        await asyncio.gather(*(engine.query(t, top_k=10) for t in texts))
        if op == "hit":
            for i in range(n):
                await engine.query(texts[i % 100], top_k=10)
        else:
            cold = [ssb.text("miss", i) for i in range(n)]
            for i in range(0, n, 8):
                await asyncio.gather(*(engine.query(t, top_k=10) for t in cold[i:i + 8]))
        engine.close()


def count(path, op, n):
    """Instructions of one child run under callgrind."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as d:
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={d}/out",
                               sys.executable, str(HERE), "--child", op, str(n)],
                              capture_output=True, text=True, env=env)
    m = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not m:
        raise RuntimeError(f"{op} {n}: exited {proc.returncode}: {proc.stderr.strip()[-400:]}")
    return int(m.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--ops", default=",".join(OPS), help="which of hit, miss, burst")
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args.child[0], int(args.child[1])))
        return 0
    import quorvane

    dirs = {"installed": None} | {os.path.basename(os.path.normpath(d)): d for d in args.before}
    print(f"query instructions bench (callgrind), module {quorvane.__file__}"
          + "".join(f", {name}: {d}" for name, d in dirs.items() if d))
    ops = {op: OPS[op] for op in args.ops.split(",")}
    runs = [(v, op, n, rep) for rep in range(args.reps) for v in dirs for op, sizes in ops.items() for n in sizes]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        counts = dict(zip(runs, pool.map(lambda r: count(dirs[r[0]], r[1], r[2]), runs)))
    names = list(dirs)
    print(f"  {'':<8}" + "".join(f" {v[:12]:>14}" for v in names) + "".join(f" {'/ ' + v[:12]:>15}" for v in names[1:]))
    for op, (lo, hi) in ops.items():
        mean, spread = {}, {}
        for v in names:
            per = [(counts[(v, op, hi, r)] - counts[(v, op, lo, r)]) / (hi - lo) for r in range(args.reps)]
            mean[v] = sum(per) / len(per)
            spread[v] = f"{min(per):,.0f}-{max(per):,.0f}"
        print(f"  {op:<8}" + "".join(f" {mean[v]:14,.0f}" for v in names)
              + "".join(f" {mean['installed'] / mean[v]:13.4f} x" for v in names[1:])
              + "   runs " + ", ".join(f"{v[:12]} {spread[v]}" for v in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
