"""Import surface of the module: registration, shared class settings and result classes."""
import os
import subprocess
import sys
import weakref

import pytest

import quorvane

ENTRY_CLASSES = ["QuorvaneClient", "Engine"]
RESULT_CLASSES = [
    "PyQueryResponse", "PySearchResult", "PyBatchQueryResponse", "PyFederatedQueryResponse", "PyFederatedStats",
    "PyStatsResponse", "PyCircuitStatusResponse", "PyQueueStatsResponse", "PyClientInfo", "PyClientsResponse",
    "PyUpstreamInfo", "PyPoolStatusResponse", "PyReloadResponse", "PyCacheClearResponse", "PyCacheWarmupResponse",
    "PyCacheEvictResponse", "PyCacheIntegrityResponse", "PyAgentInfo", "PyListAgentsResponse", "PyContextInfo",
    "PyListContextsResponse", "PySwitchContextResponse", "PyCreateContextResponse", "PyContextStats",
    "PyDistillEntry", "PySdkConfig",
]
# The classes of search results, the only result classes with documentation.
SEARCH_RESULT_CLASSES = ["PyQueryResponse", "PySearchResult"]


def test_all_lists_classes_in_registration_order_and_nothing_else():
    names = quorvane.__all__
    assert names == ENTRY_CLASSES + RESULT_CLASSES
    assert quorvane.__doc__ == ""
    public = [n for n in dir(quorvane) if not n.startswith("__")]
    assert sorted(public) == sorted(names)
    for name in names:
        cls = getattr(quorvane, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == name and cls.__qualname__ == name


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError, match=name):
        getattr(quorvane, name)()
    if name not in SEARCH_RESULT_CLASSES:
        assert getattr(quorvane, name).__doc__ is None


@pytest.mark.parametrize("name", SEARCH_RESULT_CLASSES)
def test_search_result_classes_say_that_a_kept_result_holds_its_whole_answer(name):
    cls = getattr(quorvane, name)
    assert cls.__doc__ is not None and "whole answer" in cls.__doc__ and "r.id" in cls.__doc__
    assert cls.__text_signature__ is None  # no part of the text is taken for a signature


@pytest.mark.parametrize("name", ENTRY_CLASSES + RESULT_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(quorvane, name),), {})


def test_sdk_config_has_three_writable_properties_and_is_made_by_nothing():
    props = {n: v for n, v in quorvane.PySdkConfig.__dict__.items() if type(v).__name__ == "getset_descriptor"}
    assert list(props) == ["grpc_url", "http_url", "api_key"]
    assert all(v.__doc__ is None for v in props.values())


def test_engine_documentation_and_signatures():
    E = quorvane.Engine
    assert E.__doc__ == "In-process query-core cache. Always `await query()`."
    assert E.__text_signature__ == (
        "(config=None, persist_path=None, ttl=None, stale_ttl=None, context=None, semantic=None, threshold=None, "
        "max_entries=None, max_memory=None, memory_fraction=None, dashboard_listen=None)"
    )



def test_engine_method_signatures():
    E = quorvane.Engine
    assert E.query.__text_signature__ == (
        "($self, q, top_k=None, context=None, ttl=None, semantic=None, threshold=None, skip_cache=False)"
    )
    assert E.create.__text_signature__.startswith("($cls, config=None,")
    assert E.__aexit__.__text_signature__ == "($self, _exc_type, _exc, _tb)"
    assert E.clear.__doc__ is None and "127.0.0.1:PORT" in E.dashboard_addr.__doc__


@pytest.fixture
def engine_answer(config):
    import asyncio

    async def ask():
        return await quorvane.Engine(config()).query("rust ownership")

    return asyncio.run(ask())


class _BigMetadataBackend:
    """An own-protocol backend whose one result carries `size` bytes of metadata."""

    def __init__(self, size):
        import json
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        body = json.dumps({"results": [{"id": "big", "score": 1.0, "content": "big",
                                        "metadata": {"blob": "m" * size}}]}).encode()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


# Reads metadata_json of a result whose metadata takes 16 MiB as JSON text, with the process's
# address space capped a little above what it has mapped: writing the text fails for want of
# memory. The engine is gone by then, so no other thread allocates meanwhile.
_READ_WITHOUT_MEMORY = """
import asyncio, gc, resource, sys
import quorvane

async def ask(engine):
    return (await engine.query("big metadata")).results[0]

engine = quorvane.Engine(sys.argv[1])
result = asyncio.run(ask(engine))
engine.close()
del engine
gc.collect()
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + (4 << 20), hard))
try:
    result.metadata_json
    outcome = "read"
except MemoryError:
    outcome = "MemoryError"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome, len(result.metadata_json))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process instead of failing an allocation")
def test_a_property_whose_value_cannot_be_built_raises_instead_of_ending_the_process(tmp_path):
    size = 16 << 20
    backend = _BigMetadataBackend(size)
    try:
        path = tmp_path / "engine.toml"
        path.write_text(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n')
        # One allocator arena with a fixed threshold: a large block is always a new mapping, which
        # the cap refuses, never memory the allocator kept from earlier.
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072")
        out = subprocess.run([sys.executable, "-c", _READ_WITHOUT_MEMORY, str(path)], env=env,
                             capture_output=True, text=True, timeout=60)
    finally:
        backend.close()
    assert out.returncode == 0, f"the process ended with {out.returncode}: {out.stderr[-2000:]}"
    # Readable again, whole, once memory is there.
    assert out.stdout.split() == ["MemoryError", str(len('{"blob":""}') + size)], out.stderr[-2000:]


def test_result_objects_are_sealed_snapshots(engine_answer):
    for obj in (engine_answer, engine_answer.results[0]):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
    with pytest.raises(AttributeError):
        engine_answer.took_ms = 1
    a, b = engine_answer.results, engine_answer.results
    assert a is not b and a[0] is not b[0]
    assert (a[0].id, a[0].score, a[0].content) == (b[0].id, b[0].score, b[0].content)
    a.append(1)
    assert len(engine_answer.results) == len(b)
