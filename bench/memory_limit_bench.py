"""Queries given no answer under a lowered address-space limit (RLIMIT_AS).

Threads: for each limit, an engine in a process of its own (two workers, large thread stacks: see
tests/python/memory_limited.py) takes QUERIES concurrent queries to a local fake backend and then a
few requests for its walk route (/cache/entries); printed per limit: whether it started (or its
refusal), queries answered, failed with an error, and given nothing within BOUND seconds, and walk
requests given nothing within BOUND seconds. The limits are measured: the least under which an
engine starts here, then half a thread stack below it (its last thread cannot start) and above it
(no thread beyond its own can start).

Memory (--mixed): for each limit in MiB (--limits), an engine in a process of its own, as any
process runs it (the default workers and stacks), takes CLIENTS queries in flight for SECONDS
seconds from a fake backend in another process, answers of mixed sizes (mostly 1 to 60 KB, one in
ten of 64 to 256 KB, one in five hundred of 16 MB; 30 % of the texts asked again), until the
address space runs out. Each query is awaited at most BOUND seconds; printed per run: answered,
failed with an error, and given nothing within BOUND seconds, or how the process ended when it
crashed. With --backtraces DIR, a run whose query has waited 20 s has every thread's stack written
there by gdb.

    python bench/memory_limit_bench.py [--queries 200] [--bound 60]
    python bench/memory_limit_bench.py --mixed [--limits 300,500,800] [--runs 2] [--clients 32]
                                       [--seconds 8] [--bound 60] [--backtraces DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python"), os.path.join(HERE, "..", "tests", "fakes")]

from memory_limited import HERE as LIMITED_DIR, STACK, MiB, least_limit_to_start, run_child  # noqa: E402
from own_backend import FakeProcess, OwnBackend  # noqa: E402


def write_config(tmp, url):
    path = os.path.join(tmp, "engine.toml")
    with open(path, "w") as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
    return path


def threads(args):
    with OwnBackend() as backend, tempfile.TemporaryDirectory() as tmp:
        path = write_config(tmp, backend.url)
        least = least_limit_to_start(path)
        print(f"least limit to start: {least // MiB} MiB (thread stacks of {STACK // MiB} MiB)")
        limits = [least - STACK // 2, least + STACK // 2]
        totals = {"unanswered": 0, "stuck_walks": 0, "queries": 0}
        for limit in limits:
            got = run_child(["load", limit, path, args.queries, args.bound, 3], 3 * args.bound + 300)
            if "crashed" in got:
                print(f"{limit // MiB:6d} MiB: crashed ({got['crashed']}): {got['stderr'][-300:]}")
                continue
            if not got["started"]:
                print(f"{limit // MiB:6d} MiB: refused: {got['refused']}")
                continue
            totals["queries"] += args.queries
            totals["unanswered"] += got["unanswered"]
            totals["stuck_walks"] += got["stuck_walks"]
            print(f"{limit // MiB:6d} MiB: answered {got['answered']}, failed {got['failed']}, "
                  f"no answer within {args.bound:g} s {got['unanswered']}; walks {got['walks']}")
        print(f"total: {totals['unanswered']} of {totals['queries']} queries and {totals['stuck_walks']} walk "
              f"requests given no answer within {args.bound:g} s")


def mixed(args):
    limits = [int(x) for x in args.limits.split(",")]
    if args.backtraces:
        os.makedirs(args.backtraces, exist_ok=True)
    with FakeProcess(os.path.join(LIMITED_DIR, "memory_limited.py"), "backend") as backend, \
            tempfile.TemporaryDirectory() as tmp:
        path = write_config(tmp, backend.url)
        totals = {"runs": 0, "crashed": 0, "unanswered": 0, "lossy_runs": 0}
        for limit in limits:
            for run in range(args.runs):
                seed = limit * 1000 + run

                def backtrace(pid, name=f"{limit}-{run}"):
                    if not args.backtraces:
                        return
                    out = os.path.join(args.backtraces, f"{name}-{pid}.txt")
                    with open(out, "w") as f:
                        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=f,
                                       stderr=subprocess.STDOUT, timeout=300)

                got = run_child(["mixed", limit * MiB, path, args.clients, args.seconds, args.bound, seed],
                                args.seconds + 4 * args.bound + 300, on_waiting=backtrace, large_stacks=False)
                totals["runs"] += 1
                if "crashed" in got:
                    totals["crashed"] += 1
                    tail = got["stderr"].strip().splitlines()[-3:]
                    print(f"{limit:6d} MiB run {run}: crashed ({got['crashed']}): {' | '.join(tail)}")
                    continue
                if not got["started"]:
                    print(f"{limit:6d} MiB run {run}: refused: {got['refused']}")
                    continue
                totals["unanswered"] += got.get("unanswered", 0)
                totals["lossy_runs"] += 1 if got.get("unanswered", 0) else 0
                print(f"{limit:6d} MiB run {run}: answered {got.get('answered')}, failed {got.get('failed')}, "
                      f"no answer within {args.bound:g} s {got.get('unanswered')}, slowest {got.get('slowest')} s"
                      + (", the event loop failed" if got.get("loop_failed") else ""))
                for text, n in (got.get("errors") or {}).items():
                    print(f"{'':17s}{n:6d} x {text}")
        print(f"total: {totals['unanswered']} queries given no answer within {args.bound:g} s, in "
              f"{totals['lossy_runs']} of {totals['runs']} runs; {totals['crashed']} runs crashed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--bound", type=float, default=60.0)
    ap.add_argument("--mixed", action="store_true")
    ap.add_argument("--limits", default="300,500,800")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--backtraces")
    args = ap.parse_args()
    (mixed if args.mixed else threads)(args)


if __name__ == "__main__":
    main()
