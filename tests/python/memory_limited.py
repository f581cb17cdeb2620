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
    python memory_limited.py mixed LIMIT CONFIG CLIENTS SECONDS BOUND SEED
        CLIENTS tasks query for SECONDS seconds, each awaiting its query (at most BOUND seconds)
        before asking the next: 30 % ask again a text asked before, the rest a new one whose answer
        has the size mixed_size() picks; the same, with "answered", "failed" (an error raised),
        "unanswered" (nothing within BOUND seconds), "errors" (the most common error texts) and
        "slowest" (seconds, of the answered and failed). A query that has waited HANG_AFTER seconds
        makes the process print "waiting PID" on stderr once, so that a caller can look at it.
    python memory_limited.py big HEADROOM CONFIG BYTES QUERIES BOUND
        an engine started without a limit answers one small query; then the limit is set HEADROOM
        bytes above what the process uses, and it is asked for an answer of BYTES (more than the
        headroom), then for QUERIES small ones: {"big": "answered" | "unanswered" | the error's
        text, "after": {"answered", "failed", "unanswered"}, "errors": [texts]}
    python memory_limited.py backend
        a fake backend of the own protocol whose answer to a text "... rN bM" is N results of M
        bytes of content each; prints its port on the first line

LIMIT is in bytes, 0 for none; the limit is set once the module is imported, before the engine is
made. The mixed and big modes are meant to run as any process runs (run_child with
large_stacks=False): there memory runs out before threads do. Helpers for the callers (the tests
and the bench) are below the program.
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
    if argv[0] == "backend":
        return backend()
    mode, limit, config = argv[0], int(argv[1]), argv[2]
    if mode == "big":
        from quorvane import Engine

        engine = Engine(config)
        print(json.dumps(big(engine, limit, int(argv[3]), int(argv[4]), float(argv[5]))), flush=True)
        engine.close()
        return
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
    if mode == "mixed":
        try:
            out.update(mixed(engine, int(argv[3]), float(argv[4]), float(argv[5]), int(argv[6])))
        except MemoryError:
            out["loop_failed"] = True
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


def mixed_size(rng):
    """(results, bytes of content per result) of a new text: answers mostly of 1 to 60 KB with 1,
    3 or 10 results, one in ten of 64 to 256 KB, one in five hundred of 16 MB."""
    results = rng.choice((1, 3, 10))
    x = rng.random()
    if x < 0.002:
        total = 16 * MiB
    elif x < 0.102:
        total = rng.randint(64 << 10, 256 << 10)
    else:
        total = rng.randint(1 << 10, 60 << 10)
    return results, max(1, total // results)


HANG_AFTER = 20.0


def mixed(engine, clients, seconds, bound, seed):
    import collections
    import random

    rng = random.Random(seed)
    counts = {"answered": 0, "failed": 0, "unanswered": 0}
    errors = collections.Counter()
    asked = []
    started = {}  # (client, query of the client) -> when it was asked
    slowest = [0.0]

    def text():
        if asked and rng.random() < 0.3:
            return rng.choice(asked)
        results, size = mixed_size(rng)
        t = f"mixed {len(asked)} r{results} b{size}"
        asked.append(t)
        return t

    async def client(k):
        n = 0
        while time.monotonic() < end:
            key = (k, n)
            n += 1
            t0 = started[key] = time.monotonic()
            try:
                r = await asyncio.wait_for(engine.query(text()), bound)
                del r
                counts["answered"] += 1
            except asyncio.TimeoutError:
                counts["unanswered"] += 1
            except Exception as e:  # noqa: BLE001 - any error is an answer
                counts["failed"] += 1
                errors[f"{type(e).__name__}: {e}"[:120]] += 1
            del started[key]
            slowest[0] = max(slowest[0], time.monotonic() - t0)

    async def watch():
        told = False
        while not told and (started or time.monotonic() < end):
            await asyncio.sleep(1)
            if started and time.monotonic() - min(started.values()) > HANG_AFTER:
                print(f"waiting {os.getpid()}", file=sys.stderr, flush=True)
                told = True

    async def main():
        w = asyncio.ensure_future(watch())
        await asyncio.gather(*(client(k) for k in range(clients)))
        w.cancel()

    end = time.monotonic() + seconds
    asyncio.run(main())
    return dict(counts, errors=dict(errors.most_common(8)), slowest=round(slowest[0], 3))


def others_asleep():
    """Whether every thread of this process but the calling one sleeps in the kernel, waiting for
    something: none is starting, or halfway through taking or giving back memory."""
    import threading

    me = threading.get_native_id()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue  # ended meanwhile
        if int(tid) != me and state != "S":
            return False
    return True


def limit_above_use(headroom):
    """Sets RLIMIT_AS `headroom` bytes above what the process uses, once the engine has settled.
    Its threads may still be starting after it answered, and each takes a malloc arena with its
    first allocation: 128 MiB of address space mapped, then the half that is not aligned given
    back. One mapped between the reading and the setting leaves the process over its limit, every
    mapping refused from then on (glibc ends the process when a thread's first use of its
    thread-local data finds no memory); one given back after the setting leaves more room than
    meant. So the limit is set while every other thread sleeps, and set again until the use read
    once it is in place is the use it was set from."""
    while True:
        while not others_asleep():
            time.sleep(0.001)
        used = vm_size()
        resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
        if vm_size() == used:
            return


def big(engine, headroom, size, queries, bound):
    async def ask(text):
        try:
            await asyncio.wait_for(engine.query(text), bound)
            return "answered"
        except asyncio.TimeoutError:
            return "unanswered"
        except Exception as e:  # noqa: BLE001 - any error is an answer
            return f"{type(e).__name__}: {e}"

    async def main():
        assert await ask("warm up r1 b1000") == "answered"
        limit_above_use(headroom)
        got = {"big": await ask(f"too big r1 b{size}")}
        after = [await ask(f"small after {i} r3 b2000") for i in range(queries)]
        got["after"] = {k: after.count(k) for k in ("answered", "unanswered")}
        got["after"]["failed"] = len(after) - got["after"]["answered"] - got["after"]["unanswered"]
        got["errors"] = sorted({a for a in after if a not in ("answered", "unanswered")})
        return got

    return asyncio.run(main())


def backend():
    """Serves sized answers in the own protocol; the port on the first line of stdout."""
    import re

    sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
    import own_backend

    shape = re.compile(r" r(\d+) b(\d+)$")
    filler = {}

    class Handler(own_backend.Handler):
        def do_GET(self):
            self._send(200 if self.path == "/health" else 404, b"{}")

        def do_POST(self):
            req = json.loads(self._body() or b"{}")
            m = shape.search(req.get("query", ""))
            if self.path != "/query" or not m:
                return self._send(404, b"{}")
            results, size = int(m.group(1)), int(m.group(2))
            if size not in filler:
                filler[size] = b"x" * size
            content = filler[size]
            hits = b",".join(b'{"id":"r%d","score":%d.0,"content":"%s"}' % (i, results - i, content)
                             for i in range(results))
            self._send(200, b'{"results":[' + hits + b"]}")

    server = own_backend.Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


STACK = 256 * MiB


def _large_stacks():
    """The command that runs the rest of a command line with a soft RLIMIT_STACK of STACK. The limit
    is set by a program the child execs, not by code the child runs between its fork and exec (a
    preexec_fn): such code makes Python fork() instead of vfork(), and a fork runs every library's
    fork handlers in the child. grpcio's (its channel to the tests' gRPC fake lives for the session)
    start its poller thread again in the child, which aborts the child on epoll_wait's EBADF once
    the descriptors above 2 are closed before the exec."""
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    return ["prlimit", f"--stack={STACK if hard == resource.RLIM_INFINITY else min(STACK, hard)}:"]


def run_child(args, limit_s, on_waiting=None, large_stacks=True):
    """Runs the program with `args`; its JSON, or {"crashed": exit status, "stderr": ...}. With
    large_stacks (two workers, one arena, thread stacks of STACK) thread starts are what the limit
    refuses first; without, the process runs as any other would. `on_waiting(pid)` is called, on a
    thread of its own, when the program says a query of its has waited long."""
    import threading

    env = dict(os.environ, QUORVANE_WORKER_THREADS="2", MALLOC_ARENA_MAX="1") if large_stacks else dict(os.environ)
    command = [sys.executable, "-X", "faulthandler", os.path.join(HERE, "memory_limited.py"), *map(str, args)]
    proc = subprocess.Popen(_large_stacks() + command if large_stacks else command, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    err = []

    def read_stderr():
        for line in proc.stderr:
            err.append(line)
            if on_waiting and line.startswith("waiting "):
                on_waiting(int(line.split()[1]))

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    timed_out = []

    def kill():
        timed_out.append(True)
        proc.kill()

    killer = threading.Timer(limit_s, kill)
    killer.start()
    try:
        stdout = proc.stdout.read()
        proc.wait()
    finally:
        killer.cancel()
        reader.join(10)
    if timed_out:
        raise subprocess.TimeoutExpired(proc.args, limit_s)
    lines = [line for line in stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        return {"crashed": proc.returncode, "stderr": "".join(err)[-3000:]}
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
