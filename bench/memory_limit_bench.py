"""Queries given no answer under a lowered address-space limit (RLIMIT_AS).

For each limit, an engine in a process of its own (two workers, large thread stacks: see
tests/python/memory_limited.py) takes QUERIES concurrent queries to a local fake backend and then a
few requests for its walk route (/cache/entries); printed per limit: whether it started (or its
refusal), queries answered, failed with an error, and given nothing within BOUND seconds, and walk
requests given nothing within BOUND seconds. The limits are measured: the least under which an
engine starts here, then half a thread stack below it (its last thread cannot start) and above it
(no thread beyond its own can start).

    python bench/memory_limit_bench.py [--queries 200] [--bound 60]
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python"), os.path.join(HERE, "..", "tests", "fakes")]

from memory_limited import STACK, MiB, least_limit_to_start, run_child  # noqa: E402
from own_backend import OwnBackend  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--bound", type=float, default=60.0)
    args = ap.parse_args()
    with OwnBackend() as backend, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "engine.toml")
        with open(path, "w") as f:
            f.write(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n')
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


if __name__ == "__main__":
    main()
