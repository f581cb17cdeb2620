"""What a hit and a miss cost when queries ask one cached entry for different top_k, each build against
another within one run.

Every run is a child interpreter of its own against the steady-state bench's fake backend (another
process, answering at once with 10 results of 200 content bytes, whatever top_k it is asked for).

  hits    1,000 agent-like texts cached by misses asking top_k=10, then one coroutine asking them in turn
          (--hits times in all) with top_k 10 (the entry whole), 3 (a shorter view of it) and none (an
          entry fetched for 10 answers it as a query for 10): CPU microseconds per hit of the calling
          thread, where a fresh hit is answered; then the same asks reading every result's id.
  misses  distinct texts asking top_k=10, 8 in flight: CPU microseconds per miss of the whole child
          (time.process_time: the event loop and every runtime thread).
  bursts  50 identical queries at once asking top_k=10 of a text not cached (one miss and 49 callers
          sharing its flight, or its entry when they come late), one text after another: CPU
          microseconds per burst of the whole child, and the backend requests a burst made (1 when its
          queries all shared one, or the entry it stored).

Variants run interleaved, --pairs times each, the order turned every pair; each row prints the least of
each variant's runs and the ratio of the installed build's to each other build's. The least, not the
median: a shared machine's noise only ever adds (a run that lands on a slowed core costs up to twice
as much throughout), so the least is the cost itself.

Run, with the module to measure first on PYTHONPATH:
  PYTHONPATH=build/dev python3 bench/top_k_bench.py [--before DIR [--before DIR2 ...]] [--pairs N] [--hits N]
(each --before DIR: another build's module, found there; its variant is named after the folder)
"""
import argparse
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import steady_state_bench as ssb  # noqa: E402  (its fake backend, engine maker and texts)

TEXTS = 1_000
MISSES = 3_000
IN_FLIGHT = 8
BURSTS = 200
BURST = 50
ASKS = [("top_k=10", 10), ("top_k=3", 3), ("no top_k", None)]


def out(**fields):
    print("ROW " + json.dumps(fields), flush=True)


async def per_hit(engine, texts, top_k, hits, read):
    kw = {} if top_k is None else {"top_k": top_k}
    start, n = time.thread_time(), 0
    while n < hits:
        for t in texts:
            answer = await engine.query(t, **kw)
            if read:
                for r in answer.results:
                    r.id
        n += len(texts)
    return (time.thread_time() - start) / n * 1e6


async def child(args):
    with ssb.Backend(10, 200) as backend:
        engine = ssb.make_engine(backend.url)
        texts = [ssb.text("hit", i) for i in range(TEXTS)]
        for i in range(0, TEXTS, IN_FLIGHT):
            await asyncio.gather(*(engine.query(t, top_k=10) for t in texts[i:i + IN_FLIGHT]))
        misses0 = engine.stats()["misses"]
        for read in (False, True):
            for name, top_k in ASKS:
                await per_hit(engine, texts, top_k, TEXTS, read)  # warm
                out(row=f"hit, {name}" + (", ids read" if read else ""),
                    us=await per_hit(engine, texts, top_k, args.hits, read))
        assert engine.stats()["misses"] == misses0, "a hit went to the backend"
        cold = [ssb.text("miss", i) for i in range(MISSES)]
        c0 = time.process_time()
        for i in range(0, MISSES, IN_FLIGHT):
            await asyncio.gather(*(engine.query(t, top_k=10) for t in cold[i:i + IN_FLIGHT]))
        out(row="miss, top_k=10", us=(time.process_time() - c0) / MISSES * 1e6)
        burst_texts = [ssb.text("burst", i) for i in range(BURSTS)]
        m0 = engine.stats()["misses"]
        c0 = time.process_time()
        for t in burst_texts:
            answers = await asyncio.gather(*(engine.query(t, top_k=10) for _ in range(BURST)))
            assert all(len(a.results) == 10 for a in answers)
        out(row=f"burst of {BURST}, top_k=10", us=(time.process_time() - c0) / BURSTS * 1e6)
        # Not microseconds: the backend requests a burst made, on average (1 when it shares one).
        out(row=f"  requests per burst (not us)", us=(engine.stats()["misses"] - m0) / BURSTS)
        engine.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--hits", type=int, default=50_000)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args))
        return 0
    import quorvane

    dirs = {os.path.basename(os.path.normpath(d)): d for d in args.before}
    names = ["installed"] + list(dirs)
    print(f"top_k bench, {os.cpu_count()} cores, module {quorvane.__file__}"
          + "".join(f", {name}: {d}" for name, d in dirs.items()))
    got = {v: {} for v in names}
    order = []
    for p in range(args.pairs):
        for v in (names if p % 2 == 0 else names[::-1]):
            env = dict(os.environ)
            if v != "installed":
                env["PYTHONPATH"] = dirs[v] + os.pathsep + env.get("PYTHONPATH", "")
            proc = subprocess.run([sys.executable, str(HERE), "--child", "--hits", str(args.hits)],
                                  capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                print(f"    {v} exited {proc.returncode}: {proc.stderr.strip()[-600:]}")
            for line in proc.stdout.splitlines():
                if line.startswith("ROW "):
                    r = json.loads(line[4:])
                    got[v].setdefault(r["row"], []).append(r["us"])
                    if r["row"] not in order:
                        order.append(r["row"])
        print(f"    [pair {p + 1} of {args.pairs}]", flush=True)
    head = f"  {'':<28}" + "".join(f" {v[:12] + ' us':>15}" for v in names)
    head += "".join(f" {'/ ' + v[:12]:>15}" for v in names[1:])
    print(head)
    for row in order:
        med = {v: min(got[v][row]) for v in names if got[v].get(row)}
        line = f"  {row:<28}" + "".join(f" {med[v]:15.2f}" if v in med else f" {'-':>15}" for v in names)
        line += "".join(f" {med['installed'] / med[v]:13.3f} x" if v in med and "installed" in med else f" {'-':>15}"
                        for v in names[1:])
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
