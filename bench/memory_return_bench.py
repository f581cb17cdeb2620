"""Giving memory back to the system, measured within one run: what it costs the threads that serve, what
it costs the interpreter in Engine.clear(), whether the process stays flat under a long mixed load, and
what an engine does to the host program's own use of the allocator.

Every run is a child interpreter of its own against the steady-state bench's fake backend (another
process answering at once); CPU is the child's own (time.process_time: the event loop and every runtime
thread), RSS is VmRSS. The cache's memory goes back in releases on a thread of the entry heap's own;
other builds, allocators or glibc settings are tried by the environment alone (--variants).

  evict   max_memory 2 GiB of one-result 20 KB answers: the cache filled past its budget, then 60,000
          more distinct texts (each an evicting miss, 100 at a time): CPU per evicting miss, releases
          while they ran, minor page faults per miss (pages given back and taken again show there), RSS
          at the end. Variants run interleaved, --pairs times each; the line divides each variant's
          median by the median of the first variant:
            installed the installed module as it is
            before    the module found under --before DIR (an earlier build)
            mimalloc  the installed module with the whole process on mimalloc (LD_PRELOAD of Debian's
                      libmimalloc)
            mmap16k   the installed module with glibc's mmap threshold at 16 KiB (each answer its own
                      mapping)
  clear   512 MiB of one-result 20 KB answers, then Engine.clear() while a Python ticker thread wakes
          every millisecond: clear()'s wall time and CPU, the process's CPU over the 3 s after it (the
          release that follows runs then), the ticker's longest gap from just before clear() to just
          after it (goal <= 20 ms; the same ticker's longest gap over the second before, idle, is
          printed beside it), RSS before, just after, and once the release that follows ran (with the
          wait for it). 3 rounds per run; variants (as for evict) take turns, --pairs runs each, and
          the line divides each variant's medians by the first variant's.
  soak    Zipf (s = 1) over 200,000 texts in 50 contexts, max_memory 64 MiB (max_entries 10^6, so the
          budget binds), 4 results of 2,000 B, 100 at a time, for --soak-minutes (3; 30 with --full):
          RSS, the allocator's free bytes (mallinfo2 fordblks), entries and releases each minute; the
          slope of RSS over the last 2/3 of the minutes (goal: |slope| <= 0.25 MB/min).
  host    the host program's own 2 MiB buffer (malloc, every page written, free), 2,000 rounds: its
          time and page faults per round alone, while an engine runs (idle, after 2,000 queries),
          after the engine is closed and after an Engine() refused for a missing file; each against
          alone (goal <= 1.1 x), per variant.
  close   what engines leave the host program (each variant in a child of its own): an engine that
          stored nothing, cleared, closed and dropped: release threads started, whether one still
          runs, the process's threads, and page faults per block as the host takes again 2,000 blocks
          of 8 KiB it had freed just before, between blocks it keeps (against the same with no
          engine); an engine that stored
          2,000 answers of 2 KB, closed and dropped: seconds until the release thread ended (at most
          15); an engine cleared of 8 MB of answers, 4 children forked at once: the cache heap's free
          resident KiB in each 2.5 s later (what it kept of the pages the clear freed).

Run, with the module installed:
  python3 bench/memory_return_bench.py [--full] [--only evict,clear,soak,host,close] [--pairs N]
         [--soak-minutes N] [--variants installed[,before,mimalloc,mmap16k]] [--before DIR]
"""
import argparse
import asyncio
import bisect
import ctypes
import json
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import steady_state_bench as ssb  # noqa: E402  (its fake backend, engine maker and text shapes)

MiB = 1 << 20
EVICT_BUDGET = "2048MiB"
EVICT_MEASURED = 60_000
ANSWER = 20_000
CLEAR_BYTES = 512 * MiB
ENTRY_ESTIMATE = 256 + 2 + ANSWER + 4 + 4 + 40  # what the cache counts for one of these answers
MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"


def out(kind, **fields):
    print(kind + " " + json.dumps(fields), flush=True)


def memory_return_counts():
    import quorvane

    probe = getattr(quorvane.Engine, "_memory_return", None)
    return probe() if probe else None


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def returns_of(counts):
    """Memory returns run: releases of the entry heap, or trims in builds before it had a thread."""
    return counts.get("releases", counts.get("trims", 0))


def allocator_free_bytes():
    try:
        f = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    f.restype = _MallInfo2
    return f().fordblks


# ---- sections (in a child) ------------------------------------------------------------------------

async def section_evict(args):
    with ssb.Backend(1, ANSWER) as backend:
        engine = ssb.make_engine(backend.url, max_memory=EVICT_BUDGET, max_entries=10_000_000)
        budget_entries = (2048 * MiB) // ENTRY_ESTIMATE
        fill = [ssb.text("evict-fill", i) for i in range(int(budget_entries * 1.1))]
        await ssb.ask(engine, fill)
        await asyncio.sleep(1.5)  # the fill's last release is not the measured block's
        measured = [ssb.text("evict", i) for i in range(EVICT_MEASURED)]
        before = memory_return_counts()
        misses0 = engine.stats()["misses"]
        t0, c0, f0 = time.monotonic(), time.process_time(), resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        await ssb.ask(engine, measured)
        cpu, wall = time.process_time() - c0, time.monotonic() - t0
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
        after = memory_return_counts()
        stats = engine.stats()
        misses = stats["misses"] - misses0
        releases = None if before is None else returns_of(after) - returns_of(before)
        out("EVICT", cpu_per_miss_us=cpu / misses * 1e6, misses=misses, wall_s=wall, releases=releases, cpu_s=cpu,
            faults_per_miss=faults / misses, rss_mb=ssb.rss() / 1e6, entries=stats["size"],
            evictions=stats["evictions"], failed=sum(ssb.FAILED.values()))
        engine.close()


def ticker(stop, marks):
    """Wakes every millisecond and notes when; its longest gap is how long the interpreter stalled."""
    while not stop.is_set():
        marks.append(time.perf_counter())
        time.sleep(0.001)


def longest_gap(marks, start, end):
    inside = [m for m in marks if start <= m <= end]
    before = [m for m in marks if m < start][-1:]
    after = [m for m in marks if m > end][:1]
    points = before + inside + after
    return max((b - a for a, b in zip(points, points[1:])), default=float("nan"))


async def section_clear(args):
    with ssb.Backend(1, ANSWER) as backend:
        engine = ssb.make_engine(backend.url, max_memory="1024MiB", max_entries=10_000_000)
        count = CLEAR_BYTES // ENTRY_ESTIMATE
        for rnd in range(3):
            await ssb.ask(engine, [ssb.text(f"clear{rnd}", i) for i in range(count)])
            await asyncio.sleep(2.0)  # releases owed by the fill are done before the measured clear
            counts = memory_return_counts()
            stop, marks = threading.Event(), []
            tick = threading.Thread(target=ticker, args=(stop, marks))
            tick.start()
            time.sleep(1.0)
            idle_from = time.perf_counter() - 1.0
            rss_before = ssb.rss()
            bytes_in = engine.stats()["size"]
            t0, c0 = time.perf_counter(), time.process_time()
            engine.clear()
            t1, c1 = time.perf_counter(), time.process_time()
            rss_just_after = ssb.rss()
            time.sleep(0.05)
            stop.set()
            tick.join()
            gap = longest_gap(marks, t0, t1)
            idle_gap = longest_gap(marks, idle_from, t0 - 0.01)
            # The release that follows runs off this thread: wait for it (at most 10 s).
            waited = None
            if counts is not None:
                w0 = time.perf_counter()
                while time.perf_counter() - w0 < 10:
                    if returns_of(memory_return_counts()) > returns_of(counts):
                        waited = time.perf_counter() - w0
                        break
                    time.sleep(0.005)
            else:
                time.sleep(1.0)
            time.sleep(max(0.0, t1 + 3.0 - time.perf_counter()))
            cpu_after = time.process_time() - c1
            out("CLEAR", round=rnd, entries=bytes_in, clear_ms=(t1 - t0) * 1e3, clear_cpu_ms=(c1 - c0) * 1e3,
                cpu_after_ms=cpu_after * 1e3, ticker_gap_ms=gap * 1e3,
                idle_gap_ms=idle_gap * 1e3, rss_before_mb=rss_before / 1e6, rss_just_after_mb=rss_just_after / 1e6,
                rss_after_release_mb=ssb.rss() / 1e6, release_wait_ms=None if waited is None else waited * 1e3,
                freed_holding_gil=None if counts is None else memory_return_counts()["clears_freed_holding_gil"])
        engine.close()


async def section_soak(args):
    texts, contexts, s = 200_000, 50, 1.0
    weights = [1.0 / (k + 1) ** s for k in range(texts)]
    cum, acc = [], 0.0
    for w in weights:
        acc += w
        cum.append(acc)
    rng = random.Random(7)
    minutes = args.soak_minutes
    with ssb.Backend(4, 2_000) as backend:
        engine = ssb.make_engine(backend.url, max_memory="64MiB", max_entries=1_000_000)
        start = time.monotonic()
        next_mark = 0
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= next_mark * 60:
                stats = engine.stats()
                counts = memory_return_counts() or {}
                out("SOAK", minute=next_mark, rss_mb=ssb.rss() / 1e6, free_mb=(allocator_free_bytes() or 0) / 1e6,
                    entries=stats["size"], misses=stats["misses"], hits=stats["hits"],
                    releases=returns_of(counts), failed=sum(ssb.FAILED.values()))
                next_mark += 1
                if next_mark > minutes:
                    break
            batch = []
            for _ in range(ssb.CONCURRENCY):
                r = bisect.bisect_left(cum, rng.random() * acc)
                batch.append((f"soak-{r % contexts}", ssb.text("soak", r)))
            await ssb.ask(engine, batch)
        engine.close()


def host_rounds(libc, rounds):
    """The host's own buffer: seconds and page faults for `rounds` rounds."""
    f0, t0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt, time.perf_counter()
    for _ in range(rounds):
        block = libc.malloc(2 * MiB)
        ctypes.memset(block, 1, 2 * MiB)
        libc.free(block)
    return time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0


async def section_host(args):
    import quorvane

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    rounds = 2_000
    host_rounds(libc, 10)
    phases = [("alone", host_rounds(libc, rounds))]
    with ssb.Backend(1, 2_000) as backend:
        engine = ssb.make_engine(backend.url, max_memory="256MiB")
        await ssb.ask(engine, [ssb.text("host", i) for i in range(2_000)])
        phases.append(("engine running", host_rounds(libc, rounds)))
        engine.close()
        del engine
        phases.append(("engine closed", host_rounds(libc, rounds)))
    try:
        quorvane.Engine("/nonexistent/quorvane-bench.toml")
    except Exception:
        pass
    phases.append(("engine refused", host_rounds(libc, rounds)))
    for name, (seconds, faults) in phases:
        out("HOST", phase=name, us_per_round=seconds / rounds * 1e6, faults_per_round=faults / rounds)


def host_frees_blocks(libc, count=2_000, size=8 << 10):
    """The host's own blocks of `size`, written, and every other one freed (the rest it keeps, so the
    freed ones stay free chunks in the allocator, whose pages it keeps unless it is trimmed); gives
    the kept ones."""
    blocks = [libc.malloc(size) for _ in range(2 * count)]
    for b in blocks:
        ctypes.memset(b, 1, size)
    for b in blocks[::2]:
        libc.free(b)
    return blocks[1::2]


def faults_taking_again(libc, count=2_000, size=8 << 10):
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    blocks = [libc.malloc(size) for _ in range(count)]
    for b in blocks:
        ctypes.memset(b, 1, size)
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) / count, blocks


def free_all(libc, *lists):
    for blocks in lists:
        for b in blocks:
            libc.free(b)


def os_threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


async def section_close(args):
    import gc

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    kept = host_frees_blocks(libc)
    time.sleep(1.5)
    alone, taken = faults_taking_again(libc)
    free_all(libc, kept, taken)
    with ssb.Backend(1, 2_000) as backend:
        # Stored nothing: made, cleared, closed and dropped, between the host's frees and its taking again.
        kept = host_frees_blocks(libc)
        engine = ssb.make_engine(backend.url, max_memory="64MiB")
        engine.clear()
        engine.close()
        del engine
        gc.collect()
        time.sleep(1.5)  # a release, had one been started, ran meanwhile
        counts = memory_return_counts() or {}
        faults, taken = faults_taking_again(libc)
        free_all(libc, kept, taken)
        out("CLOSE", part="nothing stored", threads_started=counts.get("release_threads_started"),
            thread_running=counts.get("release_thread_running"), os_threads=os_threads(),
            faults_per_block=faults, faults_per_block_alone=alone)
        # Stored answers: how long the release thread stays once the engine is gone.
        engine = ssb.make_engine(backend.url, max_memory="64MiB")
        await ssb.ask(engine, [ssb.text("close", i) for i in range(2_000)])
        engine.close()
        del engine
        gc.collect()
        t0 = time.monotonic()
        while (memory_return_counts() or {}).get("release_thread_running") and time.monotonic() - t0 < 15:
            time.sleep(0.01)
        out("CLOSE", part="answers stored", thread_gone_s=time.monotonic() - t0)
    with ssb.Backend(1, ANSWER) as backend:
        # Children forked between a clear and the release that follows it.
        engine = ssb.make_engine(backend.url, max_memory="256MiB")
        await ssb.ask(engine, [ssb.text("fork", i) for i in range(8 * MiB // ENTRY_ESTIMATE)])
        await asyncio.sleep(2.0)
        engine.clear()
        children = []
        for _ in range(4):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                time.sleep(2.5)
                os.write(w, str(memory_return_counts()["cache_heap_free_resident"] // 1024).encode())
                os._exit(0)
            os.close(w)
            children.append((pid, r))
        kept = []
        for pid, r in children:
            with os.fdopen(r) as f:
                kept.append(int(f.read() or -1))
            os.waitpid(pid, 0)
        out("CLOSE", part="forked after a clear", child_free_resident_kib=kept)
        engine.close()


# ---- the parent -----------------------------------------------------------------------------------

def variant_env(name, args):
    env = dict(os.environ)
    if name == "before":
        env["PYTHONPATH"] = args.before + os.pathsep + env.get("PYTHONPATH", "")
    elif name == "mimalloc":
        env["LD_PRELOAD"] = MIMALLOC
    elif name == "mmap16k":
        env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=16384"
    elif name != "installed":
        raise SystemExit(f"unknown variant {name}")
    return env


def run_child(args, section, env=None):
    cmd = [sys.executable, str(HERE), "--child", section, "--soak-minutes", str(args.soak_minutes)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    rows = []
    for line in proc.stdout:
        kind, _, payload = line.partition(" ")
        if kind in ("EVICT", "CLEAR", "SOAK", "HOST", "CLOSE"):
            row = json.loads(payload)
            rows.append(row)
            if kind == "SOAK":
                print(f"    minute {row['minute']:>3}: RSS {row['rss_mb']:7.1f} MB, allocator free "
                      f"{row['free_mb']:6.1f} MB, {row['entries']:,} entries, {row['misses']:,} misses, "
                      f"{row['hits']:,} hits, releases {row['releases']}, failed {row['failed']}", flush=True)
    err = proc.stderr.read()
    if proc.wait() != 0:
        print(f"    {section} exited {proc.returncode}: {err.strip()[-600:]}")
    return rows


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")


def parent_evict(args):
    variants = [v for v in args.variants.split(",") if v]
    if "before" in variants and not args.before:
        raise SystemExit("--variants before needs --before DIR")
    got = {v: [] for v in variants}
    for p in range(args.pairs):
        for v in (variants if p % 2 == 0 else variants[::-1]):  # neither goes first every time
            rows = run_child(args, "evict", variant_env(v, args))
            for r in rows:
                got[v].append(r)
                print(f"    {v:<9} run {p + 1}: {r['cpu_per_miss_us']:7.1f} us CPU per evicting miss, "
                      f"{r['faults_per_miss']:.2f} page faults per miss, "
                      f"{r['misses']:,} misses in {r['wall_s']:.1f} s, releases {r['releases']}, "
                      f"RSS {r['rss_mb']:.0f} MB, {r['entries']:,} entries, failed {r['failed']}", flush=True)
    first = variants[0]
    base = statistics.median(r["cpu_per_miss_us"] for r in got[first]) if got.get(first) else None
    for v in variants:
        if not got[v]:
            continue
        med = statistics.median(r["cpu_per_miss_us"] for r in got[v])
        ratio = med / base if base else float("nan")
        releases = [r["releases"] for r in got[v] if r["releases"] is not None]
        faults = statistics.median(r["faults_per_miss"] for r in got[v])
        print(f"  evict  {v:<9} CPU per evicting miss {med:7.1f} us = {ratio:.3f} x {first}, {faults:.2f} page faults "
              f"per miss{'' if not releases else f', releases per run {statistics.median(releases):.0f}'}")


def parent_clear(args):
    variants = [v for v in args.variants.split(",") if v]
    if "before" in variants and not args.before:
        raise SystemExit("--variants before needs --before DIR")
    got = {v: [] for v in variants}
    for p in range(args.pairs):
        for v in (variants if p % 2 == 0 else variants[::-1]):
            rows = run_child(args, "clear", variant_env(v, args))
            got[v] += rows
            for r in rows:
                print(f"    {v:<9} round {r['round']}: {r['entries']:,} entries, clear() {r['clear_ms']:.1f} ms "
                      f"({r['clear_cpu_ms']:.1f} ms CPU), CPU over the 3 s after {r['cpu_after_ms']:.0f} ms, ticker gap "
                      f"{r['ticker_gap_ms']:.1f} ms (idle {r['idle_gap_ms']:.1f} ms), RSS {r['rss_before_mb']:.0f} -> "
                      f"{r['rss_just_after_mb']:.0f} MB just after -> {r['rss_after_release_mb']:.0f} MB after the "
                      f"release (waited {r['release_wait_ms'] if r['release_wait_ms'] is None else round(r['release_wait_ms'], 1)}"
                      f" ms), clears freed holding the GIL {r['freed_holding_gil']}", flush=True)
    first = variants[0]
    base = {k: statistics.median(r[k] for r in got[first]) if got[first] else float("nan")
            for k in ("clear_ms", "clear_cpu_ms", "cpu_after_ms")}
    for v in variants:
        rows = got[v]
        if not rows:
            continue
        med = {k: statistics.median(r[k] for r in rows) for k in base}
        worst = max(r["ticker_gap_ms"] for r in rows)
        print(f"  clear  {v:<9} clear() {med['clear_ms']:.1f} ms = {med['clear_ms'] / base['clear_ms']:.2f} x {first}, "
              f"CPU in it {med['clear_cpu_ms']:.1f} ms = {med['clear_cpu_ms'] / base['clear_cpu_ms']:.2f} x, CPU over "
              f"the 3 s after {med['cpu_after_ms']:.0f} ms = {med['cpu_after_ms'] / base['cpu_after_ms']:.2f} x; "
              f"longest ticker gap over {len(rows)} rounds {worst:.1f} ms (goal <= 20: "
              f"{'MET' if worst <= 20 else 'NOT MET'}); RSS {rows[-1]['rss_before_mb']:.0f} -> "
              f"{rows[-1]['rss_after_release_mb']:.0f} MB")


def parent_soak(args):
    rows = run_child(args, "soak")
    if len(rows) < 2:
        return
    tail = rows[len(rows) // 3:] if len(rows) >= 4 else rows[1:]
    sl = slope([(r["minute"], r["rss_mb"]) for r in tail])
    fl = slope([(r["minute"], r["free_mb"]) for r in tail])
    print(f"  soak   {rows[-1]['minute']} min: RSS {rows[0]['rss_mb']:.0f} -> {rows[-1]['rss_mb']:.0f} MB, slope over "
          f"minutes {tail[0]['minute']}-{tail[-1]['minute']} {sl:+.3f} MB/min (goal |slope| <= 0.25: "
          f"{'MET' if abs(sl) <= 0.25 else 'NOT MET'}); allocator free {rows[0]['free_mb']:.0f} -> "
          f"{rows[-1]['free_mb']:.0f} MB ({fl:+.3f} MB/min)")


def parent_host(args):
    for v in [v for v in args.variants.split(",") if v]:
        rows = run_child(args, "host", variant_env(v, args))
        alone = next((r for r in rows if r["phase"] == "alone"), None)
        for r in rows:
            ratio = r["us_per_round"] / alone["us_per_round"] if alone else float("nan")
            goal = "" if r is alone else f"  goal <= 1.1 x alone: {'MET' if ratio <= 1.1 else 'NOT MET'}"
            print(f"  host   {v:<9} {r['phase']:<15} {r['us_per_round']:7.1f} us per round = {ratio:5.2f} x alone, "
                  f"{r['faults_per_round']:6.1f} page faults per round{goal}")


def parent_close(args):
    for v in [v for v in args.variants.split(",") if v]:
        for r in run_child(args, "close", variant_env(v, args)):
            if r["part"] == "nothing stored":
                print(f"  close  {v:<9} an engine that stored nothing: release threads started {r['threads_started']}, "
                      f"running {r['thread_running']}, {r['os_threads']} threads left; the host's freed 8 KiB blocks "
                      f"taken again: {r['faults_per_block']:.2f} page faults per block "
                      f"({r['faults_per_block_alone']:.2f} with no engine)")
            elif r["part"] == "answers stored":
                print(f"  close  {v:<9} an engine that stored answers: the release thread gone {r['thread_gone_s']:.2f} s "
                      f"after the engine")
            else:
                kept = r["child_free_resident_kib"]
                print(f"  close  {v:<9} children forked after a clear of 8 MB: free resident KiB 2.5 s later {kept}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--only", default="evict,clear,soak,host,close")
    parser.add_argument("--pairs", type=int, default=2)
    parser.add_argument("--variants", default="installed")
    parser.add_argument("--before", default="")
    parser.add_argument("--soak-minutes", type=int, default=None)
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.soak_minutes is None:
        args.soak_minutes = 30 if args.full else 3
    if args.child:
        section = {"evict": section_evict, "clear": section_clear, "soak": section_soak, "host": section_host,
                   "close": section_close}[args.child]
        asyncio.run(section(args))
        return 0
    import quorvane

    print(f"memory return bench ({'full' if args.full else 'quick'}), {os.cpu_count()} cores, module "
          f"{quorvane.__file__}")
    for name in [s for s in args.only.split(",") if s]:
        t0 = time.monotonic()
        {"evict": parent_evict, "clear": parent_clear, "soak": parent_soak, "host": parent_host,
         "close": parent_close}[name](args)
        print(f"    [{name}: {time.monotonic() - t0:.0f} s]", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
