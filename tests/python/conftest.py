import asyncio
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))

from own_backend import OwnBackend  # noqa: E402

# Every wait in these tests gives up after this long; a condition that never comes true fails
# the test instead of hanging it.
WAIT_LIMIT = 10.0

# AddressSanitizer (scripts/sanitize preloads it) reserves terabytes of shadow memory: a test that
# bounds a process's address space cannot run under it.
needs_address_space_limits = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory does not fit under an address-space limit")

# From Python 3.12 on, os.fork() in a process with more than one thread warns, and the runtime
# threads of an engine or a client count. Tests that fork leave out this warning, and only it.
FORK_WARNING = (r"This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to deadlocks in the "
                r"child\.\Z")


def pytest_configure(config):
    # An exception nobody could catch (raised in a finaliser or a native callback, or escaping a
    # helper thread) fails the test it happens in instead of printing a traceback that passes.
    config.addinivalue_line("filterwarnings", "error::pytest.PytestUnraisableExceptionWarning")
    config.addinivalue_line("filterwarnings", "error::pytest.PytestUnhandledThreadExceptionWarning")


class _WatchedLoops(asyncio.DefaultEventLoopPolicy):
    """Every event loop a test makes (asyncio.run included, in any thread) reports what reaches its
    exception handler: an exception raised in a loop callback, a future whose exception was never
    retrieved. A test may still install a handler of its own on its loop."""

    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def new_event_loop(self):
        loop = super().new_event_loop()
        loop.set_exception_handler(lambda _loop, context: self.seen.append(context))
        return loop


@pytest.fixture(autouse=True)
def loop_errors_fail_the_test():
    seen = []
    previous = asyncio.get_event_loop_policy()
    asyncio.set_event_loop_policy(_WatchedLoops(seen))
    try:
        yield seen
    finally:
        asyncio.set_event_loop_policy(previous)
    if seen:
        pytest.fail("event loop exception handler called: " + "; ".join(
            f"{c.get('message')} ({c.get('exception')!r})" for c in seen), pytrace=False)


async def eventually(pred, what, limit=WAIT_LIMIT):
    """Polls `pred` until it holds, the event loop running meanwhile; fails the test naming
    `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {limit} s waiting for {what}")
        await asyncio.sleep(0.01)


def run_script(code, env=None, limit=60):
    """Runs the Python text `code` in a new interpreter and returns the finished process. Only the
    fork warning is left out of its stderr, so that anything else there (a traceback of any thread
    or callback) still shows; a native crash prints its stack."""
    script = (f"import warnings\nwarnings.filterwarnings('ignore', {FORK_WARNING!r}, DeprecationWarning)\n"
              + textwrap.dedent(code))
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", script], env=env, capture_output=True,
                          text=True, timeout=limit)


def run_in_own_process(module, function, *args, limit=60):
    """Runs `function(*args)` of the test module `module` in a new interpreter, for code whose
    fault may crash the process: that fails the test calling this, with what the child printed,
    rather than ending the whole run."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = run_script(f"import sys; sys.path[:0] = [{here!r}]\nfrom {module} import {function} as run\nrun(*{args!r})\n",
                     limit=limit)
    if out.returncode != 0:
        pytest.fail(f"{function} in a process of its own, exit status {out.returncode}:\n{out.stderr[-4000:]}",
                    pytrace=False)


@pytest.fixture(scope="session")
def backend_server():
    with OwnBackend() as b:
        yield b


@pytest.fixture
def backend(backend_server):
    backend_server.reset()
    yield backend_server
    # The fake answers a request outside the query protocol with 400; a test that expects a
    # failure anyway would not notice, so every refusal fails the test here.
    refused = backend_server.stats()["refused"]
    assert not refused, f"requests outside the query protocol: {refused}"


@pytest.fixture
def config(tmp_path, backend):
    """Writes an engine TOML pointing at the fake backend; retries off so failures are quick."""

    def write(extra="", upstream=True):
        path = tmp_path / "engine.toml"
        head = f'[proxy]\nupstream_url = "{backend.url}"\n' if upstream else "[proxy]\n"
        path.write_text(head + "[proxy.retry]\nenabled = false\n" + extra)
        return str(path)

    return write


@pytest.fixture(scope="session")
def pb():
    """The quorvane.v1 messages compiled by the official protobuf compiler for this run."""
    import quorvane_pb

    return quorvane_pb.load()


@pytest.fixture(scope="session")
def grpc_service():
    from grpc_server import FakeQuorvaneService

    with FakeQuorvaneService() as svc:
        yield svc


@pytest.fixture
def svc(grpc_service):
    grpc_service.reset()
    return grpc_service


@pytest.fixture(scope="session")
def fake_servers():
    """One fake of each search backend kind, started on first use and kept for the session."""
    from fake_core import FakeServer

    started = {}
    yield lambda kind: started.get(kind) or started.setdefault(kind, FakeServer(kind + "_fake"))
    for server in started.values():
        server.close()


@pytest.fixture
def fakes(fake_servers):
    """`fakes("qdrant")` gives that kind's fake server, reset to normal answers and empty records."""

    def get(kind):
        server = fake_servers(kind)
        server.reset()
        return server

    return get


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return json.dumps(value)  # strings and numbers: JSON's forms are TOML's


@pytest.fixture
def upstreams_engine(tmp_path):
    """`upstreams_engine({"id": ..., "url": ..., "upstream_type": ...}, ..., cascade={...}, **engine_options)`
    starts an engine over those upstreams, retries off."""
    from quorvane import Engine

    def start(*entries, cascade=None, **options):
        lines = ["[proxy]"]
        for entry in entries:
            lines.append("[[proxy.upstreams]]")
            lines += [f"{k} = {toml_value(v)}" for k, v in entry.items()]
        lines += ["[proxy.retry]", "enabled = false"]
        if cascade:
            lines.append("[proxy.cascade]")
            lines += [f"{k} = {toml_value(v)}" for k, v in cascade.items()]
        path = tmp_path / "upstreams.toml"
        path.write_text("\n".join(lines) + "\n")
        return Engine(str(path), **options)

    return start
