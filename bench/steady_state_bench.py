"""The engine run past every capacity it has, each record's size against its bound and its cost per
operation past the bound against before it, all measured within one run.

Every section runs in a fresh interpreter of its own (memory figures would otherwise carry what
other sections left), against a fake own-protocol backend in another process: a raw asyncio HTTP/1.1
server answering at once with answers of the shape the section asks for. Queries are distinct,
agent-like texts (a counter and varied words), 100 at a time unless said otherwise. CPU is the
process's own (time.process_time: the event loop and every runtime thread); RSS is VmRSS. Each line
prints: the record, its size against its bound, its cost per operation past the bound divided by
before it, the goal, and MET or NOT MET.

  (fresh hits are timed with the calling thread's CPU, time.thread_time: they are answered there)
  query statistics  /stats/queries total_queries_tracked (capacity 10,000): its largest value while
                    100,000 texts are asked (polled every 2,500 texts and at the end) and after their
                    second records (hits) against 10,000 + 100 inserts in flight; CPU per 1,000 new texts
                    past the capacity (the last 10 blocks of 1,000 reached) / before it (texts
                    2,000-9,000); a fresh hit on a tracked text past the capacity / before it; fresh hits
                    cycling over 20,000 hot texts / over 9,000
  ghost queue       for entry limits 10^4, 10^5, 3*10^5 (and 10^6 with --full): the cache filled with
                    limit + ghosts distinct texts so the ghost queue holds `ghosts` keys, then blocks of
                    500 misses alternating between returning keys (evicted, in the ghost queue) and
                    new ones (texts of the same age asked in another context, so the statistics map
                    treats both alike): CPU per returning miss / per new miss (median of 4 pairs of
                    blocks); the cache's size against its limit
  memory            RSS growth from just before the first query to the end, against the budget:
                    32 MiB with max_entries 10^6 and one-result misses; 32 MiB, max_entries 300,000;
                    64 MiB of 10 x 20 KB answers and 32 MiB of 50 x 300 B answers (goal 1.5 x budget
                    + 24 B per ghost key, ghosts = min(evicted, max_entries or its default 10,000):
                    the ghost queue remembers that many evicted keys whatever the budget)
  shifting sizes    the answers' sizes move on while a sparse set of older entries stays hot: a budget
                    filled in turn with answers of each size (1.5 x the budget of misses per size),
                    one miss in 16 kept hot (the hot keys of every size so far re-asked in turn, a
                    twentieth of them after each 100 misses): RSS growth at the end and its largest at
                    a size's end, against 1.5 x budget + 8 MiB; the share of hot re-asks that were hits.
                    128 MiB over six sizes 2 KB..33 KB; 64 MiB over twelve sizes 1 KB..40 KB; 64 MiB over
                    six sizes 1.5 KB..24 KB
  shapes            shapes users send, one child each; RSS growth from just before the first query
                    against 1.5 x budget + 8 MiB unless said. Each line's note says where the memory
                    sits: the cache heap's figures (Engine._memory_return, whichever keys the build
                    has) and glibc's (mallinfo2: arenas, own mappings, in use, free in the arenas; and
                    malloc_info: the arenas of threads, one per thread that allocates, with the largest).
                    Slabs half full: 64 MiB (and 256 MiB with --full), seven sizes 500 B..20 KB in
                    turn, an equal share of bytes each, every other answer asked again at once and then
                    kept hot (the hot keys of every size re-asked in turn), the hot 0.9 x the budget
                    and the cold as much: the budget evicts the cold, and each class's slabs are left
                    half used; RSS at the end, its largest at a size's end.
                    Tiny results: 64 MiB of answers of 400 results of 8 B.
                    Long context names: 64 MiB of one-result answers in 5 contexts of 30,000 characters.
                    Big among small: 64 MiB, 2 KB answers and one in 50 of 1-4 MiB, cached (16..63
                    results of 64 KiB) or not (one result, over what the engine caches): at the end and
                    after 3 s quiet, with the share of the budget the cache heap holds.
                    clear() of big answers: max_memory 512 MiB, 10 s (30 s with --full) of 64..256 KiB
                    answers (4 results each), then Engine.clear(): RSS at +1, +5 and +10 s (+30 s) idle;
                    three rounds, the worst at +5 s against 1.1 x before the first fill + 16 MiB.
                    Kept answers dropped on a thread: 200 cached answers of 1 MiB that the program keeps,
                    Engine.clear(), then the answers dropped on a plain Python thread: the share of
                    their bytes given back within 5 s (goal 90 %), RSS after 0.25, 1, 2 and 5 s.
  mappings          max_memory 1 GiB filled with one-result answers of 64..256 KiB (1.5 GiB of misses):
                    the process's mappings (/proc/self/maps lines) before and after, against before + 64
  contexts          fresh hits cycling over 10,000 (context, text) pairs spread over 8, 20 and 10,000
                    context names (the registry keeps 10): CPU per hit / the same with 8 names
  routes            /stats and /metrics/prometheus wall time per call (median of 30, keep-alive) at
                    10^3 and at 10^6 entries (2*10^5 in the quick run); 50 clients polling
                    /cache/integrity at 10^5 entries: the engine's CPU per answer / with one client, and
                    every request answered (200) or refused (503, 429) within 30 s
  held records      the cache at its entry limit; /clients active_requests and /stats
                    coalescer.in_flight_requests after a burst of 4,000 queries (2,000 texts, each
                    twice); fresh hits over 9,000 texts / over 100 (the key memo); /metrics latency ring
                    and adaptive samples: RSS after 16,000 queries and after 48,000 more misses and
                    500,000 hits at a full cache (the samples counted from /metrics);
                    30,000 dashboard connections opened and closed: the engine's RSS and threads after
                    30,000 against after 3,000

Fills past the statistics map's capacity (ghost queue, the 10^5 and larger memory cases, routes)
ask 5,000 texts in each of as many contexts as it takes, context after context: every ask is a new
cache key while that map, which has its own section, stays below its capacity and does not decide
the figure. Every fill stops at its deadline (the line then names the size reached): past a capacity the engine
may slow down so far that the full sizes would take hours, and how far it got is the figure.

Run, with the module installed (scripts/test does):
  python3 bench/steady_state_bench.py            quick sizes, a few minutes
  python3 bench/steady_state_bench.py --full     the full sizes (10^6 entries, 1.6M misses)
  [--only qstats,ghosts,memory,shift,shapes,mappings,contexts,routes,held] [--strict: exit 1 when a goal is not met]
"""
import argparse
import array
import asyncio
import http.client
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fakes"))
from own_backend import FakeProcess  # noqa: E402
MiB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")
CONCURRENCY = 100
DEFAULT_MAX_ENTRIES = 10_000  # the engine's entry limit when none is set
QSTATS_CAPACITY = 10_000

# The fake backend: POST /query answers at once with `results` results of `size` content bytes each
# made from the query text (size 0: one short result echoing the query); GET answers {}. Several
# processes may share its port (SO_REUSEPORT). The engine caches no result of over 100,000 content
# bytes, so a big answer the cache must hold is several results (~results=K~). A query may also ask
# for an answer of exactly N bytes (~bytes=N~, results of up to 60,000 bytes, the same for every
# query of that size), sent chunked with ~chunked~ (chunks of 16 KiB); ~claim=N~ announces N bytes,
# sends 1 KiB of them and closes the connection 3 s later.
BACKEND = r"""
import asyncio, json, os, socket, sys
results, size, port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
EXACT = {}

def marked(q, name):
    at = q.find("~" + name + "=")
    return None if at < 0 else int(q[at + len(name) + 2:q.index("~", at + len(name) + 2)])

def exact(total, chunked):
    if (total, chunked) not in EXACT:
        n = max(1, -(-total // 60_000))
        def build(sizes):
            return ('{"results":[' + ",".join('{"id":"r%d","score":%r,"content":"%s"}' % (i, 1.0 / (i + 1), "x" * c)
                                              for i, c in enumerate(sizes)) + ']}').encode()
        sizes = [total // n] * n
        sizes[0] += total - len(build(sizes))
        data = build(sizes)
        if chunked:
            step = 16 << 10
            EXACT[total, chunked] = CHUNKED + b"".join(b"%x\r\n" % len(data[i:i + step]) + data[i:i + step] + b"\r\n"
                                                       for i in range(0, len(data), step)) + b"0\r\n\r\n"
        else:
            EXACT[total, chunked] = HEAD + str(len(data)).encode() + b"\r\n\r\n" + data
    return EXACT[total, chunked]

def answer(body, transport):
    try:
        q = json.loads(body)["query"]
    except Exception:
        q = "?"
    if marked(q, "bytes") is not None:
        return exact(marked(q, "bytes"), "~chunked~" in q)
    if marked(q, "claim") is not None:
        asyncio.get_running_loop().call_later(3, transport.close)
        return HEAD + str(marked(q, "claim")).encode() + b"\r\n\r\n" + b'{"results":[' + b" " * 1012
    n, bytes_ = results, size
    at = q.find("~size=")  # a query may name its own answer: one result of that many bytes,
    if at >= 0:            # or with ~results=K~ too, K results of that many bytes each
        n, bytes_ = 1, int(q[at + 6:q.index("~", at + 6)])
        at = q.find("~results=")
        if at >= 0:
            n = int(q[at + 9:q.index("~", at + 9)])
    if bytes_ <= 0:
        out = '{"results":[{"id":"r0","score":0.9,"content":' + json.dumps(q) + '}]}'
    else:
        seed = q + " "
        content = json.dumps((seed * (bytes_ // len(seed) + 1))[:bytes_])
        out = '{"results":[' + ",".join('{"id":"r%d","score":%r,"content":%s}' % (i, 1.0 / (i + 1), content)
                                        for i in range(n)) + ']}'
    data = out.encode()
    return HEAD + str(len(data)).encode() + b"\r\n\r\n" + data

class Conn(asyncio.Protocol):
    def connection_made(self, transport):
        self.t, self.buf = transport, b""
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def data_received(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].lower()
            n, at = 0, head.find(b"content-length:")
            if at >= 0:
                eol = head.find(b"\r\n", at)
                n = int(head[at + 15:eol if eol >= 0 else len(head)])
            if len(self.buf) < end + 4 + n:
                return
            body, self.buf = self.buf[end + 4:end + 4 + n], self.buf[end + 4 + n:]
            self.t.write(answer(body, self.t) if head.startswith(b"post") else HEAD + b"2\r\n\r\n{}")

async def orphaned(parent):
    while os.getppid() == parent:  # a section killed midway must not leave its backend behind
        await asyncio.sleep(1)
    raise SystemExit(0)

async def main():
    watch = asyncio.ensure_future(orphaned(os.getppid()))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4096)
    print(s.getsockname()[1], flush=True)
    server = await asyncio.get_running_loop().create_server(Conn, sock=s)
    await watch
asyncio.run(main())
"""


class Backend(FakeProcess):
    def __init__(self, results=1, size=0):
        super().__init__("-c", BACKEND, results, size, 0)


# ---- what users send ------------------------------------------------------------------------------

WORDS = ["rust ownership", "python asyncio", "vector search", "BM25 scoring", "HNSW tuning", "cache invalidation",
         "rate limiting", "Qdrant filters", "embedding drift", "query rewriting", "circuit breakers", "tokio tasks",
         "Milvus partitions", "RAG pipelines", "semantic ranking", "Elasticsearch mappings", "agent memory"]
SHAPES = ["how does {a} work with {b}", "What is {a}? ({n})", "{a} vs {b} #{n}", "explain {a} for {b}",
          "best practices for {a} at scale", "why is my {a} slow", "{a}: common pitfalls with {b}",
          "step by step {a} guide", "compare {a} and {b} in production", "{a} {b} example"]


def text(tag, i):
    """A distinct agent-like text: varied words around a counter."""
    a, b = WORDS[i % len(WORDS)], WORDS[(i // len(WORDS) + 3) % len(WORDS)]
    return SHAPES[(i // 7) % len(SHAPES)].format(a=a, b=b, n=i % 97) + f" [{tag} {i}]"


# ---- measuring ------------------------------------------------------------------------------------

def status_bytes(field, pid="self"):
    """A size from /proc/<pid>/status (VmRSS, VmSize, ...) in bytes, or 0 when it is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    return status_bytes("VmRSS")


def proc_rss(pid):
    return status_bytes("VmRSS", pid)


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def allocator_free_bytes():
    """glibc's free bytes held in its arenas (mallinfo2 fordblks), or None elsewhere."""
    a = allocator_figures()
    return None if a is None else a["fordblks"]


def allocator_figures():
    """glibc's mallinfo2: bytes in its arenas (`arena`), in chunks of their own mappings (`hblkhd`), in use
    (`uordblks`) and free in the arenas (`fordblks`); None elsewhere."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                   "fsmblks", "uordblks", "fordblks", "keepcost")]
    try:
        f = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    f.restype = MallInfo2
    m = f()
    return {k: getattr(m, k) for k in ("arena", "hblkhd", "uordblks", "fordblks")}


def thread_arenas():
    """glibc's arenas other than the main one (one per thread that allocates, up to 8 per core): each
    one's bytes from the system and free bytes in it (malloc_info), or None elsewhere."""
    import ctypes
    import re

    try:
        libc = ctypes.CDLL(None)
        libc.open_memstream.restype = ctypes.c_void_p
        libc.open_memstream.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
        libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.fclose.argtypes = [ctypes.c_void_p]
        libc.free.argtypes = [ctypes.c_void_p]
    except AttributeError:
        return None
    buf, size = ctypes.c_char_p(), ctypes.c_size_t()
    f = libc.open_memstream(ctypes.byref(buf), ctypes.byref(size))
    if not f:
        return None
    libc.malloc_info(0, f)
    libc.fclose(f)
    text = ctypes.string_at(buf, size.value).decode()
    libc.free(ctypes.cast(buf, ctypes.c_void_p))
    arenas = []
    for m in re.finditer(r'<heap nr="(\d+)">(.*?)</heap>', text, re.S):
        if m.group(1) == "0":
            continue
        body = m.group(2)
        free = sum(int(v) for v in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"/>', body))
        arenas.append((int(re.search(r'<system type="current" size="(\d+)"/>', body).group(1)), free))
    return arenas


def heap_figures():
    """Engine._memory_return() of the loaded build, or {} (its keys differ between builds)."""
    import quorvane

    probe = getattr(quorvane.Engine, "_memory_return", None)
    return probe() if probe else {}


def heap_note(grown, when="at the end"):
    """Where an RSS growth sits: the cache heap's figures (those the build reports), its resident pages,
    and what glibc holds in use and free."""
    m = heap_figures()
    parts = []
    if m:
        heap = {k[len("cache_heap_"):]: v for k, v in m.items() if k.startswith("cache_heap_")}
        # Blocks set aside (freed while a release ran, in the builds that count them) are resident too.
        resident = (heap.get("slabs", 0) - heap.get("released", 0) + heap.get("pages", 0)
                    + heap.get("free_resident", 0) + heap.get("set_aside", 0))
        parts.append("cache heap (MiB): " + ", ".join(f"{k} {v / MiB:.1f}" for k, v in heap.items()
                                                      if k not in ("passes", "entries_moved")))
        if "passes" in heap:
            parts.append(f"{heap['passes']:,} passes moved {heap.get('entries_moved', 0):,} entries")
        parts.append(f"its resident pages ~{resident / MiB:.1f}, "
                     f"RSS growth outside them {(grown - resident) / MiB:.1f}")
        # Builds before the heap's own release thread counted trims of the process's allocator.
        parts.append(f"{m['releases']} releases" if "releases" in m else f"{m.get('trims', 0)} trims")
    a = allocator_figures()
    if a:
        parts.append(f"glibc (MiB): arenas {a['arena'] / MiB:.1f}, own mappings {a['hblkhd'] / MiB:.1f}, "
                     f"in use {a['uordblks'] / MiB:.1f}, free in the arenas {a['fordblks'] / MiB:.1f}")
    # Each thread that allocates has an arena of its own, which keeps the room its busiest moment took.
    t = thread_arenas()
    if t:
        parts.append(f"of them the {len(t)} threads' arenas {sum(b for b, _ in t) / MiB:.1f} (the largest "
                     f"{max(b for b, _ in t) / MiB:.1f}), free in them {sum(f for _, f in t) / MiB:.1f}")
    if parts:
        note(f"{when}: " + "; ".join(parts))


def check(record, size="-", cost="-", goal="", met=True, note=""):
    """One result line, printed by the parent."""
    print("CHECK " + json.dumps({"record": record, "size": size, "cost": cost, "goal": goal, "met": bool(met),
                                 "note": note}), flush=True)


def note(msg):
    print("NOTE " + msg, flush=True)


def fmt(n):
    return f"{n:,.0f}"


def make_engine(url, wide=False, **options):
    """An engine over the fake backend, retries off; `wide` raises the connection limits so that a
    burst of thousands of queries reaches the backend instead of being refused."""
    import quorvane

    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        if wide:
            f.write(f'[proxy]\nmax_global_connections = 100000\n[[proxy.upstreams]]\nid = "fake"\nurl = "{url}"\n'
                    f'max_concurrent = 5000\n[proxy.retry]\nenabled = false\n')
        else:
            f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
        path = f.name
    try:
        return quorvane.Engine(path, ttl=3600, **options)
    finally:
        os.unlink(path)


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def passed(self):
        return time.monotonic() > self.end


async def ask(engine, texts, deadline=None, context=None, conc=CONCURRENCY):
    """Asks `texts` `conc` at a time; returns how many were asked before the deadline."""
    done = 0
    kw = {} if context is None else {"context": context}
    for i in range(0, len(texts), conc):
        if deadline and deadline.passed():
            break
        batch = texts[i:i + conc]
        answers = await asyncio.gather(*(engine.query(t[1], context=t[0]) if isinstance(t, tuple)
                                         else engine.query(t, **kw) for t in batch), return_exceptions=True)
        for a in answers:
            if isinstance(a, BaseException):
                FAILED[type(a).__name__ + ": " + str(a)] = FAILED.get(type(a).__name__ + ": " + str(a), 0) + 1
        done += len(batch)
    return done


def keys(tag, count, per_context=5_000):
    """`count` distinct cache keys as (context, text) pairs, context after context: 5,000 texts
    asked in each of as many contexts as it takes. The statistics map keeps per-text records, so it
    stays below its capacity and a fill past the cache's limits is not held up by it (that map has
    a section of its own); a context changes once per 5,000 asks, so the registry does not churn."""
    return [(f"{tag}-ctx-{i // per_context}", text(tag, i % per_context)) for i in range(count)]


FAILED = {}  # failed queries of this process by error text, reported with its section


async def hit_cost(engine, texts, rounds=1, contexts=None):
    """CPU seconds per fresh hit of one coroutine asking the cached `texts` in turn. A fresh hit is
    answered on the calling thread, so that thread's CPU is the figure (runtime threads still busy
    with earlier misses would otherwise count)."""
    start = time.thread_time()
    n = 0
    for _ in range(rounds):
        if contexts is None:
            for t in texts:
                await engine.query(t)
        else:
            for c, t in zip(contexts, texts):
                await engine.query(t, context=c)
        n += len(texts)
    return (time.thread_time() - start) / n


def get_json(addr, path, timeout=60):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        conn.request("GET", path)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def fill_deadline(args, count):
    """Seconds a fill of `count` misses may take: room for 4,000 misses a second (1,333 with --full),
    at least 10 s."""
    return max(10.0, count / 4000) * (3 if args.full else 1)


# ---- sections (each runs in a child interpreter) --------------------------------------------------

async def section_qstats(args):
    texts_total = 100_000
    with Backend() as backend:
        engine = make_engine(backend.url, max_entries=1_000_000, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        texts = [text("qs", i) for i in range(texts_total)]
        tracked = lambda: get_json(addr, "/stats/queries")["total_queries_tracked"]  # noqa: E731
        block_cpu, largest = {}, 0
        deadline = Deadline(fill_deadline(args, texts_total) + 20)
        reached = 0
        hit9k = hit100 = None
        for b in range(0, texts_total, 1000):
            start = time.process_time()
            got = await ask(engine, texts[b:b + 1000], deadline)
            if got < 1000:
                reached = b + got
                break
            block_cpu[b] = time.process_time() - start
            reached = b + 1000
            if reached % 2500 == 0 or reached == 9000:
                largest = max(largest, tracked())
            if reached == 9000:
                await hit_cost(engine, texts[:9000])  # every text read once before the timed rounds
                hit9k = statistics.median([await hit_cost(engine, texts[:9000]) for _ in range(3)])
                hit100 = statistics.median([await hit_cost(engine, texts[:100], 40) for _ in range(3)])
        largest = max(largest, tracked())
        before = statistics.median(block_cpu[b] for b in range(2000, 9000, 1000))
        past_blocks = [b for b in block_cpu if b >= 12_000][-10:]
        past = statistics.median(block_cpu[b] for b in past_blocks) if past_blocks else float("nan")
        # Fresh hits on texts tracked past the capacity (the 5,000 asked last) against before it.
        recent = texts[max(0, reached - 5000):reached]
        await hit_cost(engine, recent)
        hit_tracked = statistics.median([await hit_cost(engine, recent) for _ in range(3)])
        # Fresh hits cycling over 20,000 hot texts: none stays tracked, each one enters the map.
        hot = texts[:min(20_000, reached)]
        samples = []
        for k in range(3):
            part = hot[k * 6000:k * 6000 + 1000] or hot[-1000:]
            samples.append(await hit_cost(engine, part))
        hit20k = statistics.median(samples)
        # Second records of every text reached (hits), to 200,000 records of 100,000 texts.
        second_deadline = Deadline(fill_deadline(args, texts_total) / 2)
        seconds = 0
        for t in texts[:reached]:
            if seconds % 1000 == 0 and second_deadline.passed():
                break
            await engine.query(t)
            seconds += 1
        largest = max(largest, tracked())
        bound = QSTATS_CAPACITY + CONCURRENCY
        check("query statistics map size", f"{fmt(largest)} / {fmt(bound)}", "-", f"<= {fmt(bound)}",
              largest <= bound, f"after {fmt(reached + seconds)} records of {fmt(reached)} texts"
              + ("" if reached == texts_total else f" (fill stopped at its deadline; {texts_total:,} meant)"))
        r = past / before
        check("query statistics: CPU per 1,000 new texts", f"{fmt(reached)} texts", f"x{r:.2f}", "<= x1.2",
              r <= 1.2, f"past {past * 1e3:.0f} ms (texts {past_blocks[0]:,}-{past_blocks[-1] + 1000:,}) / before "
              f"{before * 1e3:.0f} ms" if past_blocks else "never got past the capacity")
        r = hit_tracked / hit9k
        check("query statistics: hit on a tracked text", "-", f"x{r:.2f}", "<= x1.2 (no dearer)", r <= 1.2,
              f"{hit_tracked * 1e9:.0f} ns past the capacity / {hit9k * 1e9:.0f} ns before")
        r = hit20k / hit9k
        check("query statistics: fresh hit, 20,000 hot / 9,000", f"{fmt(len(hot))} texts", f"x{r:.1f}",
              "<= x1.2 (the same)", r <= 1.2, f"{hit20k * 1e9:.0f} ns / {hit9k * 1e9:.0f} ns")
        r = hit9k / hit100
        check("key memo: fresh hit, 9,000 texts / 100", "-", f"x{r:.2f}", "<= x1.3", r <= 1.3,
              f"{hit9k * 1e9:.0f} ns / {hit100 * 1e9:.0f} ns")
        engine.close()


async def section_ghosts(args, limit):
    ghosts = limit if args.full else min(limit, 100_000)
    block, pairs = 500, 4
    with Backend() as backend:
        engine = make_engine(backend.url, max_entries=limit)
        texts = keys(f"g{limit}", limit + ghosts)
        reached = await ask(engine, texts, Deadline(fill_deadline(args, len(texts))), conc=4 * CONCURRENCY)
        size = engine.stats()["size"]
        ghost_now = max(0, min(reached - size, limit))
        meant = limit + ghosts
        filled = f"{fmt(reached)} texts filled" + ("" if reached == meant else
                                                    f" of {meant:,} (fill stopped at its deadline)")
        if ghost_now < 4 * block * pairs:
            check(f"ghost queue: returning / new miss, limit {limit:,}", f"{fmt(ghost_now)} ghosts", "-", "<= x1.2",
                  False, f"not measured: too few keys evicted; {filled}")
        else:
            # The ghost queue holds the evicted keys oldest first, and each admission may push its oldest
            # out, so the returning keys come from its younger half. New keys are the same texts asked
            # in a context of their own: a new cache key for a text the statistics map treats alike.
            mid = reached - size - ghost_now // 2
            returning = texts[mid:mid + block * pairs]
            fresh = [(f"g{limit}-new", t) for _, t in returning]
            new_cost, back_cost = [], []
            for p in range(pairs):
                for pool, out in ((fresh, new_cost), (returning, back_cost)):
                    part = pool[p * block:(p + 1) * block]
                    t0 = time.process_time()
                    await ask(engine, part)
                    out.append((time.process_time() - t0) / len(part))
            new, back = statistics.median(new_cost), statistics.median(back_cost)
            r = back / new
            check(f"ghost queue: returning / new miss, limit {limit:,}", f"{fmt(ghost_now)} ghosts", f"x{r:.2f}",
                  "<= x1.2", r <= 1.2, f"{back * 1e6:.0f} us / {new * 1e6:.0f} us CPU per miss; {filled}")
        final = engine.stats()["size"]
        biggest = max(size, final)
        check(f"cache at its entry limit {limit:,}", f"{fmt(biggest)} / {fmt(limit)}", "-", "<= x1.0",
              biggest <= limit, f"{fmt(reached)} texts asked")
        engine.close()


MEMORY_CASES = {
    # name: (budget, max_entries, results, bytes per result, misses quick, misses full)
    "ghosts": ("32MiB", 1_000_000, 1, 0, 400_000, 1_600_000),
    "limit300k": ("32MiB", 300_000, 1, 0, 400_000, 600_000),
    "large": ("64MiB", None, 10, 20_000, 1_500, 1_500),
    "small": ("32MiB", None, 50, 300, 8_000, 8_000),
}


async def section_memory(args, case):
    budget, limit, results, size, quick, full = MEMORY_CASES[case]
    misses = full if args.full else quick
    budget_bytes = int(budget[:-3]) * MiB
    with Backend(results, size) as backend:
        options = {"max_memory": budget}
        if limit:
            options["max_entries"] = limit
        engine = make_engine(backend.url, **options)
        for i in range(8):  # threads, connections and allocator arenas settle before the baseline
            await engine.query(f"warm-up {i}")
            await engine.query(f"warm-up {i}")
        engine.clear()
        texts = keys(f"m{case}", misses) if limit else [text(f"m{case}", i) for i in range(misses)]
        before = rss()
        reached = await ask(engine, texts, Deadline(fill_deadline(args, misses) + (0 if limit else 30)))
        grown = rss() - before
        size_now = engine.stats()["size"]
        ghosts = min(max(0, reached - size_now), limit or DEFAULT_MAX_ENTRIES)
        bound = 1.5 * budget_bytes + 24 * ghosts
        shape = "one result" if size == 0 else f"{results} x {size:,} B"
        what = f"max_memory {budget}" + (f", max_entries {limit:,}" if limit else "") + f", {shape}"
        goal = "<= 1.5 x budget + 24 B/ghost"
        check(f"RSS growth once full: {what}", f"{grown / MiB:.1f} / {bound / MiB:.1f} MiB", "-", goal,
              grown <= bound, f"{fmt(reached)} misses" + (" (quick; --full asks " + f"{full:,})" if misses < full
                                                          else "") + (f" of {misses:,} (stopped at its deadline)"
                                                                       if reached < misses else "")
              + f", {fmt(size_now)} entries, {fmt(ghosts)} ghost keys allowed for")
        engine.close()


SHIFT_CASES = {
    # name: (budget, answer sizes in the order they arrive)
    "six": ("128MiB", [2_000, 4_500, 8_000, 13_000, 21_000, 33_000]),
    "twelve": ("64MiB", [round(1_000 * (40 ** (i / 11))) for i in range(12)]),
    "six64": ("64MiB", [round(1_500 * (16 ** (i / 5))) for i in range(6)]),
}


def maps_count():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)


async def section_shift(args, case):
    budget, sizes = SHIFT_CASES[case]
    budget_bytes = int(budget[:-3]) * MiB
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory=budget, max_entries=10_000_000)
        for i in range(8):
            await engine.query(f"warm-up {i}")
            await engine.query(f"warm-up {i}")
        engine.clear()
        before = rss()
        hot, turn, largest = [], 0, 0
        hot_asked = hot_hits = misses = 0
        deadline = Deadline(240 if args.full else 150)
        for k, size in enumerate(sizes):
            count = int(1.5 * budget_bytes / size)
            for i in range(0, count, CONCURRENCY):
                if deadline.passed():
                    break
                batch = [f"{text('sh', i + j)} ~size={size}~ {k}" for j in range(min(CONCURRENCY, count - i))]
                await ask(engine, batch)
                misses += len(batch)
                hot.extend(batch[::16])
                take = max(16, len(hot) // 20)
                again = [hot[(turn + j) % len(hot)] for j in range(min(take, len(hot)))]
                turn = (turn + len(again)) % len(hot)
                answers = await asyncio.gather(*(engine.query(t) for t in again), return_exceptions=True)
                hot_asked += len(again)
                hot_hits += sum(1 for a in answers if not isinstance(a, BaseException) and a.cache_status == 1)
            largest = max(largest, rss() - before)
        grown = rss() - before
        largest = max(largest, grown)
        bound = 1.5 * budget_bytes + 8 * MiB
        what = f"max_memory {budget}, {len(sizes)} sizes {sizes[0]:,}..{sizes[-1]:,} B, 1 in 16 hot"
        check(f"RSS growth, sizes shifting: {what}", f"{grown / MiB:.1f} / {bound / MiB:.1f} MiB", "-",
              "<= 1.5 x budget + 8 MiB", largest <= bound,
              f"largest at a size's end {largest / MiB:.1f} MiB; {fmt(misses)} misses"
              + (" (stopped at its deadline)" if deadline.passed() else "")
              + f"; hot re-asks that hit {hot_hits / max(1, hot_asked):.3f} of {fmt(hot_asked)}"
              + f"; {fmt(engine.stats()['size'])} entries")
        heap_note(grown)
        engine.close()


async def section_mappings(args):
    budget_bytes = 1024 * MiB
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory="1024MiB")
        await engine.query("warm-up")
        before = maps_count()
        sizes = [65_536 + (i * 2_654_435_761) % (196_608) for i in range(int(1.5 * budget_bytes / 163_840))]
        # Four results a answer: no result passes the 100,000 bytes the cache stores of one.
        texts = [f"{text('mp', i)} ~size={b // 4}~ ~results=4~" for i, b in enumerate(sizes)]
        reached = await ask(engine, texts, Deadline(120))
        after = maps_count()
        check("mappings, 1 GiB of 64..256 KiB answers", f"{after:,} / {before + 64:,}", "-", "<= before + 64",
              after <= before + 64, f"{before:,} before; {fmt(reached)} misses, {fmt(engine.stats()['size'])} entries")
        engine.close()


async def section_contexts(args):
    pairs = 10_000
    groups = {8: 1_250, 20: 500, 10_000: 1}
    with Backend() as backend:
        engine = make_engine(backend.url, max_entries=100_000)
        plan = {}
        for names, per in groups.items():
            ctx = [f"agent-{names}-{k}" for k in range(names) for _ in range(per)]
            txt = [text("ctx", j) for _ in range(names) for j in range(per)]
            plan[names] = (ctx, txt)
            for i in range(0, pairs, CONCURRENCY):
                await asyncio.gather(*(engine.query(t, context=c) for c, t in zip(ctx[i:i + 100], txt[i:i + 100])))
        cost = {names: [] for names in groups}
        for _ in range(3):
            for names, (ctx, txt) in plan.items():
                await hit_cost(engine, txt, contexts=ctx)
                cost[names].append(await hit_cost(engine, txt, contexts=ctx))
        base = statistics.median(cost[8])
        for names in (20, 10_000):
            c = statistics.median(cost[names])
            r = c / base
            check(f"contexts: fresh hit over {names:,} names / 8", f"{names:,} names", f"x{r:.2f}", "<= x1.5",
                  r <= 1.5, f"{c * 1e9:.0f} ns / {base * 1e9:.0f} ns CPU per hit, {pairs:,} (context, text) pairs")
        engine.close()


async def section_held(args):
    with Backend() as backend:
        engine = make_engine(backend.url, wide=True, max_entries=2_000, dashboard_listen="127.0.0.1:0")
        addr = engine.dashboard_addr()
        burst = [text("burst", i // 2) for i in range(4_000)]
        answers = await asyncio.gather(*(engine.query(t) for t in burst), return_exceptions=True)
        failed = sum(isinstance(a, BaseException) for a in answers)
        clients = get_json(addr, "/clients")["active_requests"]
        flights = get_json(addr, "/stats")["coalescer"]["in_flight_requests"]
        check("in-flight registry after a burst of 4,000", f"{clients} / 0", "-", "0", clients == 0,
              f"/clients active_requests; {failed:,} of the 4,000 failed")
        check("coalescer after a burst of 4,000", f"{flights} / 0", "-", "0", flights == 0,
              "/stats coalescer.in_flight_requests")
        # 8,000 texts over a cache of 2,000: most asks miss (each one an adaptive sample and a latency),
        # the statistics map stays below its capacity; then hits (a latency each) on 100 cached texts.
        cycle = [text("ring", i) for i in range(8_000)]
        hot = [text("ring-hot", i) for i in range(100)]
        await ask(engine, cycle + cycle)
        m0, rss0 = get_json(addr, "/metrics"), rss()
        for _ in range(3):
            await ask(engine, cycle + cycle)
        await ask(engine, hot)
        await hit_cost(engine, hot, rounds=5_000)
        m1, rss1 = get_json(addr, "/metrics"), rss()
        size = engine.stats()["size"]
        lat = m1["latency_percentiles"]["sample_count"] - m0["latency_percentiles"]["sample_count"]
        ada = m1["adaptive_timeout"]["sample_count"] - m0["adaptive_timeout"]["sample_count"]
        grown = (rss1 - rss0) / MiB
        check("latency ring and adaptive samples: RSS", f"{grown:+.2f} MiB", "-", "<= +0.5 MiB (flat)", grown <= 0.5,
              f"over {lat:,} more latencies and {ada:,} more adaptive samples, cache full "
              f"({grown * MiB / max(1, lat):.2f} B per latency)")
        check("cache at its entry limit 2,000", f"{size:,} / 2,000", "-", "<= x1.0", size <= 2_000)
        engine.close()


# ---- shapes users send: each line a child of its own ---------------------------------------------

async def settle(engine):
    """Threads, connections and allocator arenas settle before a baseline."""
    for i in range(8):
        await engine.query(f"warm-up {i}")
        await engine.query(f"warm-up {i}")
    engine.clear()
    await asyncio.sleep(0.5)


def growth_check(record, grown, budget_bytes, note_text):
    bound = 1.5 * budget_bytes + 8 * MiB
    check(record, f"{grown / MiB:.1f} / {bound / MiB:.1f} MiB", "-", "<= 1.5 x budget + 8 MiB", grown <= bound,
          note_text + f" (x{grown / budget_bytes:.2f} the budget)")


class Ring:
    """A queue of numbers, 8 bytes each."""

    def __init__(self):
        self.items, self.head = array.array("q"), 0

    def __len__(self):
        return len(self.items) - self.head

    def take(self, most):
        out = self.items[self.head:self.head + most].tolist()
        self.head += len(out)
        if self.head > 65_536 and self.head * 2 > len(self.items):
            del self.items[:self.head]
            self.head = 0
        return out

    def extend(self, numbers):
        self.items.extend(numbers)


HALF_SIZES = [500, 1_100, 2_300, 4_000, 6_500, 11_000, 20_000]
HALF_HOT = 0.9
ENTRY_EXTRA = 400  # what an entry holds past its answer's content: key, texts, fixed part


async def shape_halfslabs(args, budget_mib):
    """Size classes filled one after another, an equal share of bytes each: every other answer is asked
    again at once and then kept hot (the hot keys of every size so far re-asked in turn, as many each
    time as the batch's new hot ones; one evicted anyway leaves the hot set), the others asked once.
    The hot answers come to HALF_HOT of the budget and the cold as much again, so the fill passes the
    budget midway and the budget evicts the cold ones: the slabs of each class, filled alternately with
    answers that stay and answers that go, end up half used."""
    budget_bytes = budget_mib * MiB
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory=f"{budget_mib}MiB", max_entries=1_000_000)
        await settle(engine)
        before = rss()
        largest = misses = hot_asked = hot_hits = 0
        ends = []
        hot = Ring()  # of key numbers, not texts: the bench's own memory stays out of the figure
        deadline = Deadline(300 if budget_mib > 64 else 150)

        def key(n):
            k, i = divmod(n, 10_000_000)
            return f"{text('half', i)} ~size={HALF_SIZES[k]}~ {k}"

        for k, size in enumerate(HALF_SIZES):
            count = int(2 * HALF_HOT * budget_bytes / len(HALF_SIZES) / (size + ENTRY_EXTRA))
            for i in range(0, count, CONCURRENCY):
                if deadline.passed():
                    break
                batch = [k * 10_000_000 + i + j for j in range(min(CONCURRENCY, count - i))]
                await ask(engine, [key(n) for n in batch])
                misses += len(batch)
                fresh = batch[::2]
                old = hot.take(len(fresh))
                answers = await asyncio.gather(*(engine.query(key(n)) for n in fresh + old), return_exceptions=True)
                hit = [not isinstance(a, BaseException) and a.cache_status == 1 for a in answers[len(fresh):]]
                hot_asked += len(old)
                hot_hits += sum(hit)
                hot.extend(n for n, h in zip(old, hit) if h)
                hot.extend(fresh)
            largest = max(largest, rss() - before)
            m = heap_figures()
            ends.append(f"{size:,} B {(rss() - before) / MiB:.0f}"
                        + (f" ({m['cache_heap_blocks'] / MiB:.0f} in {m['cache_heap_slabs'] / MiB:.0f} of slabs)"
                           if "cache_heap_slabs" in m else ""))
        grown = rss() - before
        largest = max(largest, grown)
        bound = 1.5 * budget_bytes + 8 * MiB
        check(f"RSS growth, slabs half full: max_memory {budget_mib}MiB, {len(HALF_SIZES)} sizes "
              f"{HALF_SIZES[0]:,}..{HALF_SIZES[-1]:,} B, 1 in 2 hot, {2 * HALF_HOT:.1f} x budget asked",
              f"{grown / MiB:.1f} / {bound / MiB:.1f} MiB",
              "-", "<= 1.5 x budget + 8 MiB", largest <= bound,
              f"largest at a size's end {largest / MiB:.1f} MiB (x{largest / budget_bytes:.2f}); {fmt(misses)} misses"
              + (" (stopped at its deadline)" if deadline.passed() else "")
              + f"; hot re-asks in turn that hit {hot_hits / max(1, hot_asked):.3f} of {fmt(hot_asked)}, "
              f"{fmt(len(hot))} hot at the end; {fmt(engine.stats()['size'])} entries")
        note("RSS growth at each size's end (MiB; the cache heap's blocks in its slabs): " + ", ".join(ends))
        heap_note(grown)
        engine.close()


async def shape_tiny(args):
    """Answers of 400 results of a few bytes each: many small objects per entry."""
    results, size, budget_mib = 400, 8, 64
    misses = 40_000 if args.full else 12_000
    with Backend(results, size) as backend:
        engine = make_engine(backend.url, max_memory=f"{budget_mib}MiB", max_entries=1_000_000)
        await settle(engine)
        before = rss()
        texts = [text("tiny", i) for i in range(misses)]
        reached = await ask(engine, texts, Deadline(fill_deadline(args, misses) + 30))
        grown = rss() - before
        growth_check(f"RSS growth once full: max_memory {budget_mib}MiB, {results} x {size} B results",
                     grown, budget_mib * MiB, f"{fmt(reached)} misses" + ("" if args.full else f" (quick; --full "
                     "asks 40,000)") + f", {fmt(engine.stats()['size'])} entries")
        heap_note(grown)
        engine.close()


async def shape_longctx(args):
    """Queries in a handful of contexts whose names are 30,000 characters long."""
    names, length, budget_mib = 5, 30_000, 64
    misses = 60_000 if args.full else 20_000
    contexts = [(f"agent-{k}-" + "context " * length)[:length] for k in range(names)]
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory=f"{budget_mib}MiB", max_entries=1_000_000)
        await settle(engine)
        before = rss()
        pairs = [(contexts[i % names], text("longctx", i)) for i in range(misses)]
        reached = await ask(engine, pairs, Deadline(fill_deadline(args, misses) + 30))
        grown = rss() - before
        growth_check(f"RSS growth once full: max_memory {budget_mib}MiB, {names} contexts of {length:,} chars",
                     grown, budget_mib * MiB, f"{fmt(reached)} one-result misses" + ("" if args.full else
                     " (quick; --full asks 60,000)") + f", {fmt(engine.stats()['size'])} entries")
        heap_note(grown)
        engine.close()


async def shape_bigmix(args, cached):
    """One answer in 50 of 1-4 MiB among 2 KB ones: big blocks come and go between the small. Cached, a
    big answer is 16..63 results of 64 KiB; otherwise one result of 1-4 MiB, which the engine answers
    but does not cache (no result of over 100,000 bytes is), so only its buffers come and go."""
    budget_mib, small, every = 64, 2_000, 50
    budget_bytes = budget_mib * MiB
    asked_bytes = (12 if args.full else 4) * budget_bytes
    per_round = (every - 1) * small + 2.5 * MiB
    count = int(asked_bytes / per_round * every)

    def shape_of(i):
        if i % every != every - 1:
            return f"~size={small}~"
        big = 1 * MiB + (i * 2_654_435_761) % (3 * MiB)
        return f"~size={64 << 10}~ ~results={big >> 16}~" if cached else f"~size={big}~"

    kind = "16..63 x 64 KiB, cached" if cached else "one result, not cached"
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory=f"{budget_mib}MiB", max_entries=100_000)
        await settle(engine)
        before = rss()
        texts = [f"{text('bigmix', i)} {shape_of(i)}" for i in range(count)]
        reached = await ask(engine, texts, Deadline(fill_deadline(args, count) + 60))
        held = lambda m: m.get("cache_heap_blocks", 0) + m.get("cache_heap_pages", 0)  # noqa: E731
        for when in ("at the end", "after 3 s quiet"):
            if when != "at the end":
                await asyncio.sleep(3)
            grown = rss() - before
            m = heap_figures()
            a = allocator_figures()
            growth_check(f"RSS growth, 1 in {every} answers of 1-4 MiB ({kind}), {when}: max_memory "
                         f"{budget_mib}MiB", grown, budget_bytes, f"{fmt(reached)} misses ({asked_bytes // MiB:,} MiB "
                         "asked" + ("" if args.full else "; quick, --full: 12 x the budget")
                         + f"), {fmt(engine.stats()['size'])} entries"
                         + (f"; the cache heap's blocks and pages {held(m) / MiB:.1f} MiB = "
                            f"{held(m) / budget_bytes:.2f} of the budget" if m else "")
                         + (f"; glibc holds {a['fordblks'] / MiB:.1f} MiB free in its arenas" if a else ""))
            heap_note(grown, when)
        engine.close()


async def idle_until(start, seconds):
    """Idles as a program does, its event loop running: a coroutine that blocks instead keeps the
    last answers it awaited (asyncio's wake-up of it holds their gathered results) until it yields."""
    await asyncio.sleep(max(0.0, start + seconds - time.monotonic()))


async def shape_clearbig(args):
    """Answers of 64..256 KiB (4 results of 16..64 KiB) filled for a while, then Engine.clear(): how soon
    the pages go back while idle. Three rounds on one engine, the worst one the figure: whether what
    clear() frees goes back can hang on what the heap was doing at that moment."""
    budget, rounds = "512MiB", 3
    fill_s = 30 if args.full else 10
    marks = (1, 5, 30) if args.full else (1, 5, 10)
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory=budget)
        await settle(engine)
        before = rss()
        bound = before * 1.1 + 16 * MiB
        i, worst, lines = 0, 0, []
        for r in range(rounds):
            deadline = Deadline(fill_s)
            start = i
            while not deadline.passed():
                batch = [f"{text('clearbig', i + j)} ~size={16_384 + ((i + j) * 2_654_435_761) % 49_152}~ "
                         "~results=4~" for j in range(CONCURRENCY)]
                await ask(engine, batch)
                i += len(batch)
            full = rss()
            entries = engine.stats()["size"]
            engine.clear()
            t0 = time.monotonic()
            seen = {}
            for at in marks:
                await idle_until(t0, at)
                seen[at] = rss()
            worst = max(worst, seen[5])
            lines.append(f"round {r + 1}: {full / MiB:.0f} full ({fmt(i - start)} misses, {fmt(entries)} entries), "
                         + ", ".join(f"+{at} s {v / MiB:.0f}" for at, v in seen.items()))
            heap_note(seen[marks[-1]] - before, f"round {r + 1}, +{marks[-1]} s")
        check(f"RSS after clear() of {budget} of 64..256 KiB answers, +5 s idle",
              f"{worst / MiB:.0f} / {bound / MiB:.0f} MiB", "-", "<= 1.1 x before + 16 MiB", worst <= bound,
              f"the worst of {rounds} rounds of {fill_s} s; RSS {before / MiB:.0f} MiB before the first fill; "
              + "; ".join(lines))
        engine.close()


async def shape_threaddrop(args):
    """The program keeps the answers (1 MiB: 16 results of 64 KiB) after clear() and lets them go later on a
    plain Python thread."""
    count, size = 200, 1 << 20
    with Backend() as backend:
        engine = make_engine(backend.url, max_memory="512MiB")
        await settle(engine)
        before = rss()
        kept = [await engine.query(f"{text('kept', i)} ~size={size >> 4}~ ~results=16~") for i in range(count)]
        held = engine.stats()["size"]
        full = rss()
        engine.clear()
        await asyncio.sleep(1)
        cleared = rss()
        box = [kept]
        del kept

        def drop():
            box.pop().clear()

        dropper = threading.Thread(target=drop)
        dropper.start()
        dropper.join()
        t0 = time.monotonic()
        seen = {}
        for s in (0.25, 1, 2, 5):
            await idle_until(t0, s)
            seen[s] = rss()
        back = (cleared - seen[5]) / (count * size)
        check(f"{count} kept 1 MiB answers dropped on a Python thread: given back in 5 s", f"{back:.0%}", "-",
              ">= 90% of their bytes", back >= 0.9,
              f"RSS {before / MiB:.0f} MiB before, {full / MiB:.0f} with {held} answers cached and kept, "
              f"{cleared / MiB:.0f} 1 s after clear(), after the drop "
              + ", ".join(f"+{s:g} s {v / MiB:.0f}" for s, v in seen.items()))
        heap_note(seen[5] - before, "+5 s")
        engine.close()


SHAPES_CASES = {
    "halfslabs64": lambda args: shape_halfslabs(args, 64),
    "halfslabs256": lambda args: shape_halfslabs(args, 256),
    "tiny": shape_tiny,
    "longctx": shape_longctx,
    "bigmix": lambda args: shape_bigmix(args, True),
    "bigmix1": lambda args: shape_bigmix(args, False),
    "clearbig": shape_clearbig,
    "threaddrop": shape_threaddrop,
}


# ---- sections driven from outside: the engine in a child, its clients in the parent --------------

SERVE = r"""
import asyncio, os, sys, time
sys.path.insert(0, sys.argv[1])
import steady_state_bench as b
url, limit = sys.argv[2], int(sys.argv[3])
engine = b.make_engine(url, max_entries=limit, dashboard_listen="127.0.0.1:0")
print("ready", engine.dashboard_addr(), os.getpid(), flush=True)
filled = 0
for line in sys.stdin:
    cmd = line.split()
    if not cmd or cmd[0] == "quit":
        break
    if cmd[0] == "fill":
        target, seconds = int(cmd[1]), float(cmd[2])
        texts = b.keys("routes", target)[filled:]
        start = time.monotonic()
        filled += asyncio.run(b.ask(engine, texts, b.Deadline(seconds), conc=4 * b.CONCURRENCY))
        print("filled", engine.stats()["size"], time.monotonic() - start, flush=True)
engine.close()
"""


class EngineChild:
    def __init__(self, url, limit):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVE, str(HERE.parent), url, str(limit)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        self.addr, self.pid = words[1], int(words[2])

    def fill(self, target, seconds):
        self.proc.stdin.write(f"fill {target} {seconds}\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        return int(words[1]), float(words[2])

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def route_ms(addr, path, calls=30):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        conn.request("GET", path)
        conn.getresponse().read()
        times.append(time.perf_counter() - t0)
    conn.close()
    return statistics.median(times) * 1e3


def poll_integrity(addr, clients, seconds, budget_s=30.0):
    """`clients` threads each asking /cache/integrity in turn for `seconds`: (answers, refusals, failures,
    slowest seconds)."""
    host, port = addr.rsplit(":", 1)
    lock = threading.Lock()
    tally = {"ok": 0, "refused": 0, "failed": 0, "slowest": 0.0}
    stop = time.monotonic() + seconds

    def client(k):
        conn = None
        while time.monotonic() < stop:
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(host, int(port), timeout=budget_s)
                conn.request("GET", "/cache/integrity")
                r = conn.getresponse()
                r.read()
                kind = "ok" if r.status == 200 else "refused" if r.status in (429, 503) else "failed"
                if r.status != 200:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                kind = "failed"
                conn = None
            with lock:
                tally[kind] += 1
                tally["slowest"] = max(tally["slowest"], time.monotonic() - t0)
            if kind == "refused":
                time.sleep(0.05)
        if conn:
            conn.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tally


def parent_routes(args):
    big = 1_000_000 if args.full else 200_000
    with Backend() as backend:
        child = EngineChild(backend.url, 1_100_000)
        try:
            size, _ = child.fill(1_000, 60)
            small = {p: route_ms(child.addr, p) for p in ("/stats", "/metrics/prometheus")}
            size_mid, took = child.fill(100_000, fill_deadline(args, 100_000))
            cpu0 = proc_cpu(child.pid)
            one = poll_integrity(child.addr, 1, 4.0)
            cpu1 = proc_cpu(child.pid)
            many = poll_integrity(child.addr, 50, 6.0)
            cpu2 = proc_cpu(child.pid)
            per_one = (cpu1 - cpu0) / max(1, one["ok"])
            per_many = (cpu2 - cpu1) / max(1, many["ok"])
            r = per_many / per_one
            clean = many["failed"] == 0 and one["failed"] == 0 and many["slowest"] <= 30
            check("/cache/integrity CPU per answer, 50 clients / 1", f"{fmt(size_mid)} entries", f"x{r:.2f}",
                  "<= x1.0", r <= 1.0, f"{per_many * 1e3:.1f} ms / {per_one * 1e3:.1f} ms; 50 clients: "
                  f"{many['ok']} answered, {many['refused']} refused; 1 client: {one['ok']} answered")
            check("/cache/integrity, 50 clients: answered or refused", f"{many['failed']} failed",
                  "-", "0 failed, each <= 30 s", clean, f"slowest {many['slowest']:.2f} s")
            size_big, took = child.fill(big, fill_deadline(args, big))
            for p in ("/stats", "/metrics/prometheus"):
                ms = route_ms(child.addr, p, 10 if size_big > 300_000 else 30)
                r = ms / small[p]
                check(f"{p} wall per call", f"{fmt(size_big)} entries", f"x{r:.0f}", "<= 2 ms", ms <= 2.0,
                      f"{ms:.2f} ms at {fmt(size_big)} / {small[p]:.2f} ms at {fmt(size)} entries"
                      + ("" if size_big >= big else f" (fill stopped at its deadline; {big:,} meant)")
                      + ("" if args.full else " (quick; --full: 10^6)"))
        finally:
            child.close()


def parent_connections(args):
    total, warm = 30_000, 3_000
    with Backend() as backend:
        child = EngineChild(backend.url, 10_000)
        try:
            child.fill(1_000, 60)
            host, port = child.addr.rsplit(":", 1)
            request = f"GET /health HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
            marks = {}
            refused = 0
            for i in range(total):
                if i == warm:
                    time.sleep(0.5)
                    marks["warm"] = (proc_rss(child.pid), proc_threads(child.pid))
                s = socket.socket()
                try:
                    s.bind((f"127.0.0.{1 + i % 4}", 0))
                    s.connect((host, int(port)))
                    s.sendall(request)
                    while s.recv(65536):
                        pass
                except OSError:
                    refused += 1
                finally:
                    s.close()
            time.sleep(0.5)
            marks["end"] = (proc_rss(child.pid), proc_threads(child.pid))
            grown = (marks["end"][0] - marks["warm"][0]) / MiB
            ok = grown <= 1.0 and marks["end"][1] <= marks["warm"][1]
            check(f"{total:,} dashboard connections opened and closed", f"{grown:+.1f} MiB, threads "
                  f"{marks['warm'][1]} -> {marks['end'][1]}", "-", "<= +1 MiB, no new threads", ok,
                  f"RSS and threads after {total:,} against after {warm:,}; {refused} connections failed")
        finally:
            child.close()


# ---- driver -------------------------------------------------------------------------------------

SECTIONS = {
    "qstats": [("child", "qstats")],
    "ghosts": [("child", f"ghosts:{n}") for n in (10_000, 100_000, 300_000)],
    "memory": [("child", f"memory:{c}") for c in MEMORY_CASES],
    "shift": [("child", f"shift:{c}") for c in SHIFT_CASES],
    "shapes": [("child", f"shapes:{c}") for c in SHAPES_CASES if c != "halfslabs256"],
    "mappings": [("child", "mappings")],
    "contexts": [("child", "contexts")],
    "routes": [("parent", "routes")],
    "held": [("child", "held"), ("parent", "connections")],
}


def run_child(args, name):
    cmd = [sys.executable, str(HERE), "--child", name] + (["--full"] if args.full else [])
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate()
    lines = [ln for ln in out.splitlines() if ln.startswith(("CHECK ", "NOTE "))]
    if proc.returncode != 0:
        lines.append("CHECK " + json.dumps({"record": f"section {name}", "size": "-", "cost": "-", "goal": "runs",
                                            "met": False, "note": f"exit {proc.returncode}: {err.strip()[-400:]}"}))
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--only", default="")
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.child:
        name, _, arg = args.child.partition(":")
        if name == "qstats":
            asyncio.run(section_qstats(args))
        elif name == "ghosts":
            asyncio.run(section_ghosts(args, int(arg)))
        elif name == "memory":
            asyncio.run(section_memory(args, arg))
        elif name == "shift":
            asyncio.run(section_shift(args, arg))
        elif name == "shapes":
            asyncio.run(SHAPES_CASES[arg](args))
        elif name == "mappings":
            asyncio.run(section_mappings(args))
        elif name == "contexts":
            asyncio.run(section_contexts(args))
        elif name == "held":
            asyncio.run(section_held(args))
        for what, n in FAILED.items():
            note(f"{n:,} queries failed: {what}")
        return 0
    if args.full:
        SECTIONS["ghosts"].append(("child", "ghosts:1000000"))
        SECTIONS["shapes"].insert(1, ("child", "shapes:halfslabs256"))
    chosen = [s for s in (args.only.split(",") if args.only else SECTIONS) if s]
    print(f"steady state bench ({'full' if args.full else 'quick: --full for the full sizes'}), "
          f"{os.cpu_count()} cores")
    print(f"  {'record':<52} {'size vs bound':>30} {'past/before':>12}  {'goal':<26} verdict")
    results = []
    started = time.monotonic()
    for section in chosen:
        for where, name in SECTIONS[section]:
            t0 = time.monotonic()
            if where == "child":
                lines = run_child(args, name)
            else:
                buf = _Capture()
                with buf:
                    try:
                        (parent_routes if name == "routes" else parent_connections)(args)
                    except Exception as e:  # a bench reports a section that broke and goes on
                        check(f"section {name}", "-", "-", "runs", False, f"{type(e).__name__}: {e}")
                lines = buf.lines
            for line in lines:
                kind, _, payload = line.partition(" ")
                if kind == "NOTE":
                    print(f"    {payload}")
                    continue
                c = json.loads(payload)
                results.append(c)
                print(f"  {c['record']:<52} {c['size']:>30} {c['cost']:>12}  {c['goal']:<26} "
                      f"{'MET' if c['met'] else 'NOT MET'}")
                if c["note"]:
                    print(f"      {c['note']}")
            print(f"    [{name}: {time.monotonic() - t0:.0f} s]", flush=True)
    missed = [c["record"] for c in results if not c["met"]]
    print(f"\nsummary: {len(results) - len(missed)} of {len(results)} goals met in "
          f"{time.monotonic() - started:.0f} s" + ("" if not missed else "; NOT MET: " + "; ".join(missed)))
    return 1 if args.strict and missed else 0


class _Capture:
    """Collects the CHECK and NOTE lines a section run in this process prints."""

    def __enter__(self):
        self.saved, self.buf = sys.stdout, _Lines()
        sys.stdout = self.buf
        return self

    def __exit__(self, *exc):
        sys.stdout = self.saved
        self.lines = [ln for ln in "".join(self.buf.parts).splitlines() if ln.startswith(("CHECK ", "NOTE "))]
        return False


class _Lines:
    def __init__(self):
        self.parts = []

    def write(self, s):
        self.parts.append(s)

    def flush(self):
        pass


if __name__ == "__main__":
    sys.exit(main())
