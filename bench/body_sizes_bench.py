"""What a miss costs by the size of the backend's answer, and what answers that announce more than they
send take from the address space, each build against another within one run.

Every run is a child interpreter of its own against the steady-state bench's fake backend (another
process, answering at once with exactly as many bytes as asked). CPU is the child's own
(time.process_time: the event loop and every runtime thread), page faults its minor ones.

  sizes     answers of 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB (results of up to 60,000 bytes; 16 MiB
            is over what the engine caches), each with Content-Length and chunked: distinct texts, 8 in
            flight, max_memory 64 MiB (the budget evicts); per cell a warm-up (past the budget where the
            cache keeps the answers), then the measured misses: CPU and minor page faults per miss.
            Variants run interleaved, --pairs times each, the order turned every pair; each cell prints
            the medians and the ratios of the installed build's medians to each other build's.
  announced 40 queries in flight at once whose answers each announce 60,000,000 bytes and send 1 KiB
            (the backend closes them 3 s later): the growth of the process's address space (VmSize)
            from just before them to its largest while they are held, per variant.

Run, with the module to measure first on PYTHONPATH:
  PYTHONPATH=build/dev python3 bench/body_sizes_bench.py [--before DIR [--before DIR2 ...]] [--pairs N]
         [--only sizes,announced] [--sizes 65536,262144,...]
(each --before DIR: another build's module, found there; its variant is named after the folder)
"""
import argparse
import asyncio
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import steady_state_bench as ssb  # noqa: E402  (its fake backend, engine maker and texts)

KiB, MiB = 1 << 10, 1 << 20
IN_FLIGHT = 8
BUDGET = "64MiB"
# Size: (warm-up misses, measured misses). The warm-up fills the budget where the cache keeps them.
SIZES = {64 * KiB: (1200, 3000), 256 * KiB: (320, 1000), MiB: (80, 300), 4 * MiB: (24, 60), 16 * MiB: (8, 16)}
CLAIMS, CLAIMED = 40, 60_000_000


def out(kind, **fields):
    print(kind + " " + json.dumps(fields), flush=True)


def vm_size():
    return ssb.status_bytes("VmSize")


def label(size):
    return f"{size // MiB} MiB" if size >= MiB else f"{size // KiB} KiB"


# ---- sections (in a child) ------------------------------------------------------------------------

async def section_sizes(args):
    with ssb.Backend(1, 0) as backend:
        engine = ssb.make_engine(backend.url, max_memory=BUDGET)
        for size, (warm, measured) in chosen_sizes(args).items():
            for chunked in (False, True):
                tag = f"{size}-{'c' if chunked else 'l'}"
                mark = f" ~bytes={size}~" + (" ~chunked~" if chunked else "")
                await ssb.ask(engine, [ssb.text(tag + "w", i) + mark for i in range(warm)], conc=IN_FLIGHT)
                texts = [ssb.text(tag, i) + mark for i in range(measured)]
                misses0 = engine.stats()["misses"]
                c0, f0 = time.process_time(), resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                await ssb.ask(engine, texts, conc=IN_FLIGHT)
                cpu = time.process_time() - c0
                faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
                misses = engine.stats()["misses"] - misses0
                out("SIZE", size=size, chunked=chunked, misses=misses, cpu_per_miss_us=cpu / max(1, misses) * 1e6,
                    faults_per_miss=faults / max(1, misses), failed=sum(ssb.FAILED.values()))
        engine.close()


async def section_announced(args):
    with ssb.Backend(1, 0) as backend:
        engine = ssb.make_engine(backend.url, wide=True, max_memory=BUDGET)
        await ssb.ask(engine, [ssb.text("warm", i) for i in range(2 * CLAIMS)], conc=CLAIMS)
        await asyncio.sleep(0.5)
        before = vm_size()
        tasks = [asyncio.ensure_future(engine.query(ssb.text("claim", i) + f" ~claim={CLAIMED}~"))
                 for i in range(CLAIMS)]
        largest = before
        t0 = time.monotonic()
        while time.monotonic() - t0 < 2.5:
            await asyncio.sleep(0.02)
            largest = max(largest, vm_size())
        results = await asyncio.gather(*tasks, return_exceptions=True)
        errors = {}
        for r in results:
            if isinstance(r, BaseException):
                errors[str(r)[:80]] = errors.get(str(r)[:80], 0) + 1
        out("ANNOUNCED", grown=largest - before, before=before, errors=errors)
        engine.close()


# ---- the parent -----------------------------------------------------------------------------------

def variant_env(name, args):
    env = dict(os.environ)
    if name != "installed":
        env["PYTHONPATH"] = args.dirs[name] + os.pathsep + env.get("PYTHONPATH", "")
    return env


def chosen_sizes(args):
    return {s: SIZES[s] for s in map(int, args.sizes.split(","))} if args.sizes else SIZES


def run_child(args, section, env):
    cmd = [sys.executable, str(HERE), "--child", section] + (["--sizes", args.sizes] if args.sizes else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    rows = []
    for line in proc.stdout.splitlines():
        kind, _, payload = line.partition(" ")
        if kind in ("SIZE", "ANNOUNCED"):
            rows.append(json.loads(payload))
    if proc.returncode != 0:
        print(f"    {section} exited {proc.returncode}: {proc.stderr.strip()[-600:]}")
    return rows


def variants(args):
    return ["installed"] + list(args.dirs)


def parent_sizes(args):
    names = variants(args)
    got = {v: {} for v in names}
    for p in range(args.pairs):
        for v in (names if p % 2 == 0 else names[::-1]):
            for r in run_child(args, "sizes", variant_env(v, args)):
                got[v].setdefault((r["size"], r["chunked"]), []).append(r)
                if r["failed"]:
                    print(f"    {v} run {p + 1}: {r['failed']} queries failed so far")
        print(f"    [pair {p + 1} of {args.pairs}]", flush=True)
    others = names[1:]
    head = f"  {'answer':<8} {'body':<15}"
    for v in names:
        head += f" {v[:9] + ' CPU us':>16} {'faults':>8}"
    for v in others:
        head += f"  {'CPU, faults / ' + v[:9]:>28}"
    print(head)
    for size in chosen_sizes(args):
        for chunked in (False, True):
            line = f"  {label(size):<8} {'chunked' if chunked else 'Content-Length':<15}"
            med = {}
            for v in names:
                rows = got[v].get((size, chunked), [])
                if not rows:
                    line += f" {'-':>16} {'-':>8}"
                    continue
                med[v] = (statistics.median(r["cpu_per_miss_us"] for r in rows),
                          statistics.median(r["faults_per_miss"] for r in rows))
                line += f" {med[v][0]:16.1f} {med[v][1]:8.1f}"
            for v in others:
                if "installed" not in med or v not in med:
                    line += f"  {'-':>28}"
                    continue
                faults = f"{med['installed'][1] / med[v][1]:.2f} x" if med[v][1] else "-"
                line += f"  {med['installed'][0] / med[v][0]:13.3f} x, {faults:>10}"
            print(line)


def parent_announced(args):
    for v in variants(args):
        for r in run_child(args, "announced", variant_env(v, args)):
            print(f"  announced {v:<9} VmSize grew {r['grown'] / MiB:8.1f} MiB with {CLAIMS} answers announcing "
                  f"{CLAIMED:,} bytes held (from {r['before'] / MiB:.0f} MiB); their ends: {r['errors']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--only", default="sizes,announced")
    parser.add_argument("--sizes", default="")
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    args.dirs = {os.path.basename(os.path.normpath(d)): d for d in args.before}
    if args.child:
        asyncio.run({"sizes": section_sizes, "announced": section_announced}[args.child](args))
        return 0
    import quorvane

    print(f"body sizes bench, {os.cpu_count()} cores, module {quorvane.__file__}"
          + "".join(f", {name}: {d}" for name, d in args.dirs.items()))
    for name in [s for s in args.only.split(",") if s]:
        t0 = time.monotonic()
        {"sizes": parent_sizes, "announced": parent_announced}[name](args)
        print(f"    [{name}: {time.monotonic() - t0:.0f} s]", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
