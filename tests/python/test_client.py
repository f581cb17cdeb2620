"""QuorvaneClient: construction and settings, argument rules, failures, awaitables, threads."""
import asyncio
import gc
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvane
from quorvane import QuorvaneClient

from conftest import FORK_WARNING

S = "/quorvane.v1.SearchService/"
A = "/quorvane.v1.AdminService/"
O = "/quorvane.v1.ObservabilityService/"
QUERY = S + "Query"


def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % s.getsockname()[1]


# ---------------------------------------------------------------- construction and settings

@pytest.fixture
def dirs(tmp_path, monkeypatch):
    """An empty home and an empty working directory: no client configuration file anywhere."""
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return home, work


def write_settings(folder, text):
    (folder / ".quorvane").mkdir(parents=True, exist_ok=True)
    (folder / ".quorvane" / "quorvane.toml").write_text(text)


def sent_key(svc, pb, client):
    svc.reply(QUERY, pb.QueryResponse())
    client.query("q")
    keys = [v for k, v in svc.calls()[-1]["metadata"] if k == "x-api-key"]
    return keys[0] if keys else None


def test_defaults_without_files_need_no_listening_service(dirs):
    for client in (QuorvaneClient(), QuorvaneClient(None, None), QuorvaneClient(api_key="ignored")):
        assert isinstance(client, QuorvaneClient)


def test_settings_come_from_the_files_key_by_key(svc, pb, dirs):
    home, work = dirs
    write_settings(home, '[proxy]\nlisten = "%s"\napi_key = "home-key"\n' % svc.url)
    assert sent_key(svc, pb, QuorvaneClient()) == "home-key"
    # The working directory's file wins key by key; an api_key argument without grpc_url is not used.
    write_settings(work, '[proxy]\napi_key = "cwd-key"\n')
    assert sent_key(svc, pb, QuorvaneClient()) == "cwd-key"
    assert sent_key(svc, pb, QuorvaneClient(api_key="arg-key")) == "cwd-key"
    assert sent_key(svc, pb, QuorvaneClient(None, "arg-key")) == "cwd-key"
    # A named endpoint reads no file: the key is the argument's, or none.
    write_settings(work, '[proxy]\nlisten = "not a uri"\napi_key = "cwd-key"\n')
    assert sent_key(svc, pb, QuorvaneClient(svc.url, "arg-key")) == "arg-key"
    assert sent_key(svc, pb, QuorvaneClient(grpc_url=svc.url)) is None
    # A file whose `listen` is no URI is refused when the client is made from it.
    with pytest.raises(ConnectionError) as e:
        QuorvaneClient(api_key="arg-key")
    assert str(e.value) == "invalid endpoint: invalid URI"


@pytest.mark.parametrize("url", ["not a uri", "", "http://[::1", "ftp://host:1"])
def test_invalid_endpoint_is_a_connection_error_and_leaves_no_thread(url):
    QuorvaneClient("http://127.0.0.1:1")  # the transport's one-time set-up, outside the count
    gc.collect()
    before = thread_count()
    with pytest.raises(ConnectionError) as e:
        QuorvaneClient(url, "secret-key-1")
    assert str(e.value) == "invalid endpoint: invalid URI"
    assert e.value.args == ("invalid endpoint: invalid URI",)
    assert wait_for(lambda: thread_count() <= before)


def test_class_surface_and_text_signatures():
    assert QuorvaneClient.__text_signature__ == "(grpc_url=None, api_key=None)"
    assert QuorvaneClient.__doc__ == ""
    assert not hasattr(QuorvaneClient, "close")
    signatures = {
        "query": "($self, q, top_k=None)", "batch_query": "($self, queries)",
        "federated_query": "($self, q, top_k=None)", "reload": "($self)", "pause": "($self)",
        "resume": "($self)", "cache_clear": "($self)", "cache_warmup": "($self, queries)",
        "cache_evict": "($self, upstream_id, max_entries=100, expired_only=False)",
        "cache_integrity": "($self)", "metrics_reset": "($self)", "list_agents": "($self)",
        "delete_agent": "($self, agent_id)", "rotate_key": "($self, agent_id, new_api_key)",
        "stats": "($self)", "circuit_status": "($self)", "queue_stats": "($self)", "clients": "($self)",
        "pool_status": "($self)", "distill": "($self, context=None, tier=0, limit=0, include_stale=False)",
        "list_contexts": "($self)", "current_context": "($self)", "switch_context": "($self, context_id)",
        "create_context": "($self, context_id)", "context_stats": "($self, context_id)",
        "query_async": "($self, q, top_k=None)", "stats_async": "($self)", "reload_async": "($self)",
        "cache_clear_async": "($self)", "list_contexts_async": "($self)", "__enter__": "($self)",
        "__exit__": "($self, _exc_type, _exc_val, _exc_tb)",
    }
    methods = [n for n, v in QuorvaneClient.__dict__.items() if type(v).__name__ == "method_descriptor"]
    assert methods == list(signatures)
    for name, sig in signatures.items():
        method = getattr(QuorvaneClient, name)
        assert (method.__text_signature__, method.__doc__) == (sig, None), name


def test_client_objects_are_sealed():
    import weakref

    client = QuorvaneClient("http://127.0.0.1:1")
    with pytest.raises(AttributeError):
        client.grpc_url = "x"
    with pytest.raises(TypeError):
        weakref.ref(client)


def test_with_block_returns_the_client_and_releases_nothing(svc, pb):
    client = QuorvaneClient(svc.url)
    with pytest.raises(KeyError):
        with client as bound:
            assert bound is client
            raise KeyError("inside")
    svc.reply(QUERY, pb.QueryResponse(took_ms=4))
    assert client.query("after").took_ms == 4
    assert client.__exit__(None, None, None) is None
    assert client.__exit__(_exc_type=1, _exc_val=2, _exc_tb=3) is None
    with pytest.raises(TypeError, match=r"__exit__\(\) missing 3 required positional arguments"):
        client.__exit__()
    with pytest.raises(TypeError):
        client.__enter__(1)


def test_many_clients_created_used_and_released_leave_no_threads(svc, pb):
    async def awaited(client, n):
        for _ in range(n):
            svc.reply(QUERY, pb.QueryResponse(), head_delay=0.05)
        await asyncio.gather(*[client.query_async("q") for _ in range(n)])

    def one_round(concurrent=1):
        client = QuorvaneClient(svc.url)
        svc.reply(QUERY, pb.QueryResponse())
        client.query("q")
        asyncio.run(awaited(client, concurrent))

    # The process-wide runtime of the awaitables lives on by design; a few overlapping calls give
    # its pool the idle threads the rounds below reuse.
    one_round(concurrent=4)
    gc.collect()
    before = thread_count()
    for _ in range(20):
        one_round()
    gc.collect()
    assert wait_for(lambda: thread_count() <= before), (thread_count(), before)


# ---------------------------------------------------------------- argument rules

REFUSED = [
    # (method, args, kwargs, exception, message pattern, noted parameter)
    ("query", (), {}, TypeError, r"^QuorvaneClient\.query\(\) missing 1 required positional argument: 'q'$", None),
    ("query", ("a", 1, 2), {}, TypeError,
     r"^QuorvaneClient\.query\(\) takes from 1 to 2 positional arguments but 3 were given$", None),
    ("query", ("a",), {"k": 1}, TypeError, r"^QuorvaneClient\.query\(\) got an unexpected keyword argument 'k'$", None),
    ("query", ("a",), {"q": "b"}, TypeError, r"^QuorvaneClient\.query\(\) got multiple values for argument 'q'$", None),
    ("query", (None,), {}, TypeError, "str", "q"),
    ("query", ("a", -1), {}, OverflowError, "^out of range integral type conversion attempted", "top_k"),
    ("query", ("a", 2**32), {}, OverflowError, "^out of range integral type conversion attempted", "top_k"),
    ("query", ("a", 2.0), {}, TypeError, None, "top_k"),
    ("query", ("\ud800",), {}, UnicodeEncodeError, None, "q"),
    ("query_async", (), {"q": 1}, TypeError, "str", "q"),
    ("query_async", ("a", 2**32), {}, OverflowError, "out of range", "top_k"),
    ("federated_query", ("a", -1), {}, OverflowError, "out of range", "top_k"),
    ("batch_query", ("abc",), {}, TypeError, None, "queries"),
    ("batch_query", ({"a"},), {}, TypeError, "Sequence", "queries"),
    ("cache_warmup", (None,), {}, TypeError, "Sequence", "queries"),
    ("cache_warmup", (["a", 1],), {}, TypeError, "str", "queries"),
    ("cache_warmup", (["\ud800"],), {}, UnicodeEncodeError, None, "queries"),
    ("cache_evict", (None,), {}, TypeError, "str", "upstream_id"),
    ("cache_evict", ("u", None), {}, TypeError, None, "max_entries"),
    ("cache_evict", ("u",), {"max_entries": -1}, OverflowError, "out of range", "max_entries"),
    ("cache_evict", ("u", 2**32), {}, OverflowError, "out of range", "max_entries"),
    ("cache_evict", ("u",), {"expired_only": None}, TypeError, "bool", "expired_only"),
    ("cache_evict", ("u",), {"expired_only": 1}, TypeError, "bool", "expired_only"),
    ("delete_agent", (None,), {}, TypeError, "str", "agent_id"),
    ("delete_agent", (5,), {}, TypeError, "str", "agent_id"),
    ("rotate_key", (), {}, TypeError,
     r"^QuorvaneClient\.rotate_key\(\) missing 2 required positional arguments: 'agent_id' and 'new_api_key'$", None),
    ("rotate_key", ("a",), {}, TypeError, "missing 1 required positional argument: 'new_api_key'", None),
    ("rotate_key", ("a", None), {}, TypeError, "str", "new_api_key"),
    ("switch_context", (None,), {}, TypeError, "str", "context_id"),
    ("context_stats", (5,), {}, TypeError, "str", "context_id"),
    ("create_context", (), {}, TypeError, "missing 1 required positional argument: 'context_id'", None),
    ("create_context", ("a", "b"), {}, TypeError, r"takes 1 positional arguments but 2 were given", None),
    ("distill", (5,), {}, TypeError, "str", "context"),
    ("distill", (), {"tier": None}, TypeError, None, "tier"),
    ("distill", (), {"tier": 2**32}, OverflowError, "out of range", "tier"),
    ("distill", (), {"limit": -1}, OverflowError, "out of range", "limit"),
    ("distill", (), {"include_stale": None}, TypeError, "bool", "include_stale"),
    ("distill", (), {"include_stale": 1}, TypeError, "bool", "include_stale"),
    ("distill", (None, 0, 0, False, 5), {}, TypeError, "takes from 0 to 4 positional arguments but 5 were given", None),
    ("distill", (), {"bogus": 1}, TypeError, "unexpected keyword argument 'bogus'", None),
    ("stats", (1,), {}, TypeError, None, None),
    ("stats", (), {"x": 1}, TypeError, None, None),
    ("reload", (1,), {}, TypeError, None, None),
    ("list_contexts", (1,), {}, TypeError, None, None),
    ("current_context", (), {"x": 1}, TypeError, None, None),
    ("cache_clear_async", (1,), {}, TypeError, None, None),
]


@pytest.mark.parametrize("method,args,kwargs,exc,pattern,param", REFUSED)
def test_refused_arguments_raise_at_the_call_and_send_nothing(svc, method, args, kwargs, exc, pattern, param):
    client = QuorvaneClient(svc.url)
    with pytest.raises(exc, match=pattern) as e:
        getattr(client, method)(*args, **kwargs)
    notes = getattr(e.value, "__notes__", [])
    if sys.version_info >= (3, 11):
        assert notes == (["while processing '%s'" % param] if param else [])
    assert svc.calls() == []


def test_constructor_argument_rules():
    with pytest.raises(TypeError, match="str") as e:
        QuorvaneClient(5)
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == ["while processing 'grpc_url'"]
    with pytest.raises(TypeError) as e:
        QuorvaneClient("http://127.0.0.1:1", b"key")
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == ["while processing 'api_key'"]
    with pytest.raises(TypeError, match=r"^QuorvaneClient\.__new__\(\) takes from 0 to 2 positional arguments"):
        QuorvaneClient("a", "b", "c")
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'url'"):
        QuorvaneClient(url="x")


# ---------------------------------------------------------------- failures

STATUS_CODES = [(1, 500), (2, 500), (3, 400), (4, 504), (5, 404), (6, 500), (7, 403), (8, 429), (9, 500),
                (10, 500), (11, 500), (12, 500), (13, 500), (14, 503), (15, 500), (16, 401)]


@pytest.mark.parametrize("grpc_code,http_code", STATUS_CODES)
def test_service_statuses_become_runtime_errors(svc, grpc_code, http_code):
    client = QuorvaneClient(svc.url)
    svc.script(QUERY, [{"code": grpc_code, "details": "boom ü"}])
    with pytest.raises(RuntimeError) as e:
        client.query("q")
    assert str(e.value) == "%d: boom ü" % http_code
    svc.script(O + "GetStats", [{"code": grpc_code, "details": "late"}])
    with pytest.raises(RuntimeError) as e:
        asyncio.run(await_it(client.stats_async))
    assert str(e.value) == "%d: late" % http_code


async def await_it(fn, *args):
    return await fn(*args)


def test_zero_or_several_reply_messages(svc, pb):
    client = QuorvaneClient(svc.url)
    svc.reply(QUERY)
    with pytest.raises(RuntimeError, match="^500: Missing response message.$"):
        client.query("q")
    svc.reply(QUERY, pb.QueryResponse(took_ms=1), pb.QueryResponse(took_ms=2))
    assert client.query("q").took_ms == 1
    svc.reply(O + "GetStats")
    with pytest.raises(RuntimeError, match="^500: Missing response message.$"):
        asyncio.run(await_it(client.stats_async))


def test_distill_is_all_or_nothing(svc, pb):
    client = QuorvaneClient(svc.url)
    entries = [pb.DistillEntry(query="q%d" % i) for i in range(3)]
    svc.reply(O + "GetCacheDistill")
    assert client.distill() == []
    svc.reply(O + "GetCacheDistill", *entries)
    assert [e.query for e in client.distill()] == ["q0", "q1", "q2"]
    svc.reply(O + "GetCacheDistill", *entries, code=7, details="no distill for you")
    with pytest.raises(RuntimeError, match="^403: no distill for you$"):
        client.distill()
    broken = bytes([0x22, 0x00])  # cached_at_ms sent length-delimited
    svc.reply(O + "GetCacheDistill", entries[0], broken, entries[2])
    with pytest.raises(RuntimeError, match=r"^500: failed to decode Protobuf message: DistillEntry\.cached_at_ms: "):
        client.distill()
    # The client is unchanged after each failure.
    svc.reply(O + "GetCacheDistill", entries[1])
    assert [e.query for e in client.distill()] == ["q1"]


def test_unreachable_service_is_unavailable():
    with pytest.raises(RuntimeError, match="^503: "):
        QuorvaneClient(closed_port_url()).query("q")


SECRET = "sk-live-SECRET-0123456789"


def assert_no_secret(exc):
    texts = [str(exc), repr(exc), repr(exc.args)] + list(getattr(exc, "__notes__", []))
    assert not any(SECRET in t for t in texts), texts


def test_api_key_never_appears_in_errors_reprs_or_results(svc, pb):
    client = QuorvaneClient(svc.url, SECRET)
    assert SECRET not in repr(client)
    # A service that quotes the key back in its status message.
    svc.script(QUERY, [{"code": 16, "details": "bad key %s for you" % SECRET}])
    with pytest.raises(RuntimeError) as e:
        client.query("q")
    assert str(e.value).startswith("401: bad key ") and str(e.value).endswith(" for you")
    assert_no_secret(e.value)
    svc.script(O + "GetStats", [{"code": 7, "details": SECRET}])
    with pytest.raises(RuntimeError) as e:
        asyncio.run(await_it(client.stats_async))
    assert_no_secret(e.value)
    svc.reply(O + "GetCacheDistill", pb.DistillEntry(query="q"), code=13, details="x" + SECRET)
    with pytest.raises(RuntimeError) as e:
        client.distill()
    assert_no_secret(e.value)
    for failing in (lambda: QuorvaneClient(closed_port_url(), SECRET).query("q"),
                    lambda: QuorvaneClient("not a uri", SECRET),
                    lambda: client.query(5)):
        with pytest.raises(Exception) as e:
            failing()
        assert_no_secret(e.value)
    svc.reply(QUERY, pb.QueryResponse(results=[pb.SearchResult(id="d")]))
    answer = client.query("q")
    assert SECRET not in repr(answer) and SECRET not in repr(answer.results)


@pytest.mark.skipif(os.environ.get("QUORVANE_SKIP_SLOW") is not None, reason="QUORVANE_SKIP_SLOW is set")
@pytest.mark.timeout(120)
def test_a_silent_service_ends_both_roads_at_the_thirty_second_limit(svc, pb):
    client = QuorvaneClient(svc.url)
    svc.script(QUERY, [{"head_delay": 45}, {"head_delay": 45}])

    async def both():
        pending = asyncio.ensure_future(client.query_async("a"))
        await asyncio.sleep(0)
        started = time.monotonic()
        # The blocking call keeps the interpreter lock while it waits, and still ends by the limit.
        with pytest.raises(RuntimeError, match="^500: Timeout expired$"):
            client.query("b")
        blocked = time.monotonic() - started
        with pytest.raises(RuntimeError, match="^500: Timeout expired$"):
            await pending
        return blocked

    assert 29 <= asyncio.run(both()) < 40


# ---------------------------------------------------------------- awaitables

def test_awaitables_need_a_running_loop_and_send_nothing_without_one(svc):
    client = QuorvaneClient(svc.url)
    for method in ("query_async", "stats_async", "reload_async", "cache_clear_async", "list_contexts_async"):
        args = ("q",) if method == "query_async" else ()
        with pytest.raises(RuntimeError, match="no running event loop"):
            getattr(client, method)(*args)
    assert svc.calls() == []


def test_gathered_awaitables_each_get_their_own_reply(svc, pb):
    client = QuorvaneClient(svc.url)
    for took in range(8):
        svc.reply(QUERY, pb.QueryResponse(took_ms=took), head_delay=0.05)
    svc.reply(O + "GetStats", pb.StatsResponse(total_hits=9))
    svc.reply(A + "Reload", pb.ReloadResponse(message="r"))
    svc.reply(A + "CacheClear", pb.CacheClearResponse(cleared_entries=3))
    svc.reply("/quorvane.v1.ContextService/ListContexts", pb.ListContextsResponse(current="c"))

    async def gather():
        return await asyncio.gather(*[client.query_async("q%d" % i) for i in range(8)], client.stats_async(),
                                    client.reload_async(), client.cache_clear_async(), client.list_contexts_async())

    got = asyncio.run(gather())
    assert sorted(r.took_ms for r in got[:8]) == list(range(8))
    assert (got[8].total_hits, got[9].message, got[10].cleared_entries, got[11].current) == (9, "r", 3, "c")
    assert sorted(c["request"] for c in svc.calls() if c["path"] == QUERY) == sorted(
        pb.QueryRequest(q="q%d" % i, top_k=10).SerializeToString().hex() for i in range(8))


ASYNC_METHODS = [("query_async", ("q",), QUERY), ("stats_async", (), O + "GetStats"),
                 ("reload_async", (), A + "Reload"), ("cache_clear_async", (), A + "CacheClear"),
                 ("list_contexts_async", (), "/quorvane.v1.ContextService/ListContexts")]


@pytest.mark.parametrize("method,args,path", ASYNC_METHODS)
def test_cancelling_an_awaitable_abandons_the_call_in_flight(svc, pb, method, args, path):
    client = QuorvaneClient(svc.url)
    svc.reply(path, pb.methods[path][1](), head_delay=20)

    async def cancel_it():
        task = asyncio.ensure_future(getattr(client, method)(*args))
        deadline = time.monotonic() + 10
        while not svc.calls() and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    started = time.monotonic()
    asyncio.run(cancel_it())
    assert time.monotonic() - started < 10
    assert wait_for(lambda: svc.calls()[0]["abandoned"])
    # The client goes on working.
    svc.reply(QUERY, pb.QueryResponse(took_ms=5))
    assert client.query("again").took_ms == 5


# Not a measure of speed but the line between a first call that connects at once (milliseconds on
# loopback, making the channel included) and one left to wait for the next poll of the connection's
# state, which comes every 5 s: half of that is still a clear line on a loaded machine.
FIRST_CALL_BOUND = 2.5
# Every wait of these tests gives up after this long: well past the bound, so a slow first call fails
# the bound's assertion with the time it took rather than as a time-out.
WAIT_LIMIT = 10.0


def first_call(client, method, *args):
    """Runs one awaitable call of `client` on a new loop: its outcome (the value, or the exception it
    raised) and the seconds it took."""
    started = time.monotonic()
    try:
        outcome = asyncio.run(asyncio.wait_for(await_it(getattr(client, method), *args), WAIT_LIMIT))
    except Exception as e:  # noqa: BLE001 - the caller checks which
        outcome = e
    return outcome, time.monotonic() - started


@pytest.mark.parametrize("method,args,path", ASYNC_METHODS)
def test_the_first_awaitable_of_a_fresh_client_connects_at_once(svc, pb, method, args, path):
    # The same road without a running service: refused at once, as the unavailable status.
    refused, took = first_call(QuorvaneClient(closed_port_url()), method, *args)
    assert isinstance(refused, RuntimeError) and str(refused).startswith("503: "), repr(refused)
    assert took < FIRST_CALL_BOUND
    svc.reply(path, pb.methods[path][1]())
    answer, took = first_call(QuorvaneClient(svc.url), method, *args)  # its first call makes its connection
    assert not isinstance(answer, Exception), repr(answer)
    assert took < FIRST_CALL_BOUND
    assert [c["path"] for c in svc.calls()] == [path]


class HeldRelay:
    """A TCP relay to `port` that takes one connection but passes nothing until `release()`: a
    connection that stays unfinished for as long as the test wants. Its threads need the
    interpreter lock, so only awaitables (which give it up) get through it."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.accepted = threading.Event()
        self.released = threading.Event()
        self.sockets = [self.listener]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.sockets.append(conn)
        self.accepted.set()
        if not self.released.wait(WAIT_LIMIT):
            return
        upstream = socket.create_connection(("127.0.0.1", self.port))
        self.sockets.append(upstream)
        for src, dst in ((conn, upstream), (upstream, conn)):
            threading.Thread(target=self._pipe, args=(src, dst), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        for s in self.sockets:
            s.close()


def test_cancelling_an_awaitable_while_its_connection_is_made_sends_nothing(svc, pb):
    relay = HeldRelay(svc.port)
    try:
        client = QuorvaneClient(relay.url)

        async def cancel_while_connecting():
            task = asyncio.ensure_future(client.query_async("cancelled"))
            assert await asyncio.get_running_loop().run_in_executor(None, relay.accepted.wait, WAIT_LIMIT)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(cancel_while_connecting())
        # Once the connection is made, only the call made after it reaches the service.
        relay.release()
        svc.reply(QUERY, pb.QueryResponse(took_ms=4))
        assert asyncio.run(await_it(client.query_async, "after")).took_ms == 4
        assert [r.q for r in svc.requests(QUERY)] == ["after"]
    finally:
        relay.close()


@pytest.fixture(scope="module")
def fault_server():
    from h2_fault_server import H2FaultServer

    with H2FaultServer() as server:
        yield server


# (fault named by the request's text, outcome of `query` and `query_async`, of `distill`):
# None for success, else the start of the RuntimeError's text.
TRANSPORT_FAULTS = [
    ("ok", None, None),
    ("nostatus", "500: ", "500: "),
    ("reset", "503: ", "503: "),
    ("http404", "500: ", "500: "),
    ("http503", "503: ", "503: "),
    ("gzip", "500: ", "500: "),
    # A body that ends inside a message, then the status OK: the transport drops the cut message
    # without a sign the client could read, so the reply is taken as whole (the unary reply has
    # its first message; the stream lacks the cut entry). Kept here so a change shows.
    ("partial", None, None),
    ("partialprefix", None, None),
]


@pytest.mark.parametrize("fault,unary,stream", TRANSPORT_FAULTS)
def test_broken_replies_on_every_road(fault_server, fault, unary, stream):
    client = QuorvaneClient(fault_server.url)
    outcomes = []
    for run in (lambda: client.query(fault), lambda: asyncio.run(await_it(client.query_async, fault)),
                lambda: client.distill(fault)):
        try:
            outcomes.append(run())
        except RuntimeError as e:
            outcomes.append(str(e))
    for got, want in zip(outcomes, (unary, unary, stream)):
        if want is None:
            assert not isinstance(got, str), got
        else:
            assert isinstance(got, str) and got.startswith(want), got
    if stream is None:
        assert len(outcomes[2]) == 1


def test_an_awaitable_outliving_its_client_completes(svc, pb):
    svc.reply(O + "GetStats", pb.StatsResponse(uptime_secs=11), head_delay=0.3)

    async def orphan():
        client = QuorvaneClient(svc.url)
        pending = client.stats_async()
        del client
        gc.collect()
        return await pending

    assert asyncio.run(orphan()).uptime_secs == 11


def test_awaitables_in_flight_hold_no_thread_each(svc, pb):
    client = QuorvaneClient(svc.url)
    n = 64

    async def many():
        svc.reply(QUERY, pb.QueryResponse())
        await client.query_async("warm")  # the transport's own threads exist from here on
        before = peak = thread_count()
        for took in range(n):
            svc.reply(QUERY, pb.QueryResponse(took_ms=took), head_delay=0.4)
        tasks = [asyncio.ensure_future(client.query_async("q%d" % i)) for i in range(n)]
        deadline = time.monotonic() + 20
        while not all(t.done() for t in tasks) and time.monotonic() < deadline:
            peak = max(peak, thread_count())
            await asyncio.sleep(0.02)
        return before, peak, sorted(t.result().took_ms for t in tasks)

    before, peak, took = asyncio.run(many())
    assert took == list(range(n))
    assert peak - before < 16, (before, peak)


def test_one_client_from_many_threads_and_loops(svc, pb):
    client = QuorvaneClient(svc.url)
    threads, rounds = 6, 5
    for i in range(threads * rounds * 2):
        svc.reply(QUERY, pb.QueryResponse(took_ms=i))
    got, errors = [], []

    def work():
        try:
            for _ in range(rounds):
                got.append(client.query("blocking").took_ms)

            async def many():
                return await asyncio.gather(*[client.query_async("async") for _ in range(rounds)])

            got.extend(r.took_ms for r in asyncio.run(many()))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert errors == [] and not any(w.is_alive() for w in workers)
    assert sorted(got) == list(range(threads * rounds * 2))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings(f"ignore:{FORK_WARNING}:DeprecationWarning")
def test_a_client_from_before_fork_refuses_in_the_child(svc, pb):
    client = QuorvaneClient(svc.url)
    svc.reply(QUERY, pb.QueryResponse())
    client.query("warm")  # the parent's connection and transport threads exist
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        try:
            client.query("child")
            os.write(write, b"no error")
        except RuntimeError as e:
            os.write(write, str(e).encode()[:200])
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        said = f.read().decode()
    os.waitpid(pid, 0)
    assert said.startswith("this QuorvaneClient was created in another process")
    svc.reply(QUERY, pb.QueryResponse(took_ms=3))
    assert client.query("parent").took_ms == 3


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_clients_made_in_a_forked_child_work_on_both_roads(svc, pb):
    # A fresh interpreter whose parent side has made no call before forking.
    for took in (1, 2, 3):
        svc.reply(QUERY, pb.QueryResponse(took_ms=took))
    code = f"""
        import asyncio, os, quorvane
        pid = os.fork()
        if pid == 0:
            client = quorvane.QuorvaneClient({svc.url!r})
            async def awaited():
                return await asyncio.wait_for(client.query_async("child awaitable"), {WAIT_LIMIT})
            got = (asyncio.run(awaited()).took_ms, client.query("child blocking").took_ms)
            os._exit(0 if got == (1, 2) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        async def parent():
            return await quorvane.QuorvaneClient({svc.url!r}).query_async("parent")
        print(asyncio.run(parent()).took_ms)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "3"]
