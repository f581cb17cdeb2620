"""An engine under a limit on the process's address space (RLIMIT_AS), in a process of its own:
what its start, its queries and its walk route do when the threads it wants cannot start.

The process runs with two workers, one malloc arena and a large default thread stack (STACK, set
through RLIMIT_STACK before it starts): each thread takes STACK of the address space, far more
than anything else it allocates, so a limit set between two thread counts refuses the next thread
while leaving what allocations need. Run as a program it prints one JSON object:

    python memory_limited.py start LIMIT CONFIG
        {"vm": bytes, "started": bool, "refused": "Type: text"}   (vm: in use with the engine, or
        without it when refused)
    python memory_limited.py load LIMIT CONFIG QUERIES BOUND WALKS
        the same, with "answered", "failed" and "unanswered" (queries with no answer and no error
        within BOUND seconds), "walks" (status lines of /cache/entries answers, or "closed") and
        "stuck_walks" (requests given no answer within BOUND seconds)

LIMIT is in bytes, 0 for none; the limit is set once the module is imported, before the engine is
made. Helpers for the callers (the tests and the bench) are below the program.
"""
import asyncio
import json
import os
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def ask_walk(addr, bound):
    host, port = addr.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=bound) as s:
            s.settimeout(bound)
            s.sendall(b"GET /cache/entries HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n" not in got:
                piece = s.recv(4096)
                if not piece:
                    return "closed"
                got += piece
            return got.split(b"\r\n", 1)[0].decode()
    except socket.timeout:
        return "stuck"
    except OSError as e:
        return f"closed: {e.__class__.__name__}"


def child(argv):
    mode, limit, config = argv[0], int(argv[1]), argv[2]
    from quorvane import Engine

    out = {}
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        engine = Engine(config, dashboard_listen="127.0.0.1:0") if mode == "load" else Engine(config)
    except BaseException as e:  # noqa: BLE001 - what the start raised is the answer
        out.update(vm=vm_size(), started=False, refused=f"{type(e).__name__}: {e}")
        print(json.dumps(out), flush=True)
        return
    out.update(vm=vm_size(), started=True)
    if mode == "load":
        queries, bound, walks = int(argv[3]), float(argv[4]), int(argv[5])
        counts = {"answered": 0, "failed": 0, "unanswered": 0}

        async def one(i):
            try:
                await asyncio.wait_for(engine.query(f"memory limited query {i}"), bound)
                counts["answered"] += 1
            except asyncio.TimeoutError:
                counts["unanswered"] += 1
            except Exception:  # noqa: BLE001 - any error is an answer
                counts["failed"] += 1

        async def main():
            await asyncio.gather(*(one(i) for i in range(queries)))

        try:
            asyncio.run(main())
        except MemoryError:
            out["loop_failed"] = True
        out.update(counts)
        answers = [ask_walk(engine.dashboard_addr(), bound) for _ in range(walks)]
        out["walks"] = answers
        out["stuck_walks"] = answers.count("stuck")
    engine.close()
    print(json.dumps(out), flush=True)


STACK = 256 * MiB


def _large_stacks():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, (STACK if hard == resource.RLIM_INFINITY else min(STACK, hard), hard))


def run_child(args, limit_s):
    """Runs the program with `args`; its JSON, or {"crashed": exit status, "stderr": ...}."""
    env = dict(os.environ, QUORVANE_WORKER_THREADS="2", MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "memory_limited.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=limit_s, env=env, preexec_fn=_large_stacks)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        return {"crashed": done.returncode, "stderr": done.stderr[-3000:]}
    return json.loads(lines[-1])


def least_limit_to_start(config, step=4 * MiB):
    """The least address-space limit (a multiple of `step`) under which an engine starts, found by
    halving from the engine's own use without a limit."""
    free = run_child(["start", 0, config], 120)
    assert free.get("started"), free
    lo, hi = 0, (free["vm"] // step + 16) * step
    while hi - lo > step:
        mid = (lo + hi) // 2 // step * step
        if run_child(["start", mid, config], 120).get("started"):
            hi = mid
        else:
            lo = mid
    return hi


if __name__ == "__main__":
    child(sys.argv[1:])
