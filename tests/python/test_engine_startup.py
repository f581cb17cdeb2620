"""Engine construction: argument conversion, start-up failures and their texts."""
import asyncio
import os
import pathlib

import pytest

from quorvane import Engine

from conftest import needs_address_space_limits, run_script


def raises(exc_type, fn):
    with pytest.raises(exc_type) as info:
        fn()
    return info.value


def test_startup_failures_have_their_exact_texts(tmp_path, config):
    good = config()
    bad_toml = tmp_path / "bad.toml"
    bad_toml.write_text("[proxy\n")
    invalid = tmp_path / "invalid.toml"
    invalid.write_text("[proxy]\nmax_entries = 0\n")
    cases = [
        (dict(), "config: config_toml is required"),
        (dict(config=str(tmp_path / "missing.toml")), "config: IO error: "),
        (dict(config=str(bad_toml)), "config: TOML parse error: "),
        (dict(config=str(invalid)), "config: Config validation error: proxy.max_entries must be > 0"),
        (dict(config=str(invalid), persist_path="/tmp/x"), "config: Config validation error: "),
        (dict(config=good, persist_path=""), "feature `persistence`"),
        (dict(config=good, max_entries=0), "config: cache.max_entries must be > 0"),
        (dict(config=good, dashboard_listen="nonsense"), "config: dashboard listen nonsense: "),
    ]
    for kwargs, text in cases:
        err = raises(RuntimeError, lambda: Engine(**kwargs))
        assert str(err).startswith(text), (kwargs, str(err))


@pytest.mark.parametrize(
    "text",
    ["1024", " +2GiB ", "10 MiB", "10mib", "1 KIB", "17179869184 GiB", "0"],
)
def test_max_memory_texts_in_the_grammar_start_an_engine(config, text):
    Engine(config(), max_memory=text).close()


@pytest.mark.parametrize(
    "text", ["2 GB", "1.5GiB", "kib", "+", "-1", "", "18446744073709551616"]
)
def test_max_memory_texts_outside_the_grammar_raise_value_error_before_anything_else(text):
    err = raises(ValueError, lambda: Engine(max_memory=text))
    assert str(err) == f"config: invalid max_memory: {text}"


def test_argument_types_ranges_and_notes(config):
    cases = [
        (dict(ttl=-1), OverflowError, "ttl"),
        (dict(max_entries=2**64), OverflowError, "max_entries"),
        (dict(semantic=1), TypeError, "semantic"),
        (dict(config=pathlib.Path("x.toml")), TypeError, "config"),
        (dict(threshold="high"), TypeError, "threshold"),
        (dict(context="\ud800"), UnicodeEncodeError, "context"),
    ]
    for kwargs, exc, name in cases:
        err = raises(exc, lambda: Engine(**kwargs))
        assert f"while processing '{name}'" in getattr(err, "__notes__", []), kwargs
    for bad in (-1, 1.5, [1]):
        err = raises(TypeError, lambda: Engine(max_memory=bad))
        assert not getattr(err, "__notes__", None)


def test_argument_matching_texts():
    cases = [
        (lambda: Engine(*range(12)), "Engine.__new__() takes from 0 to 11 positional arguments but 12 were given"),
        (lambda: Engine(k=1), "Engine.__new__() got an unexpected keyword argument 'k'"),
        (lambda: Engine("a", config="b"), "Engine.__new__() got multiple values for argument 'config'"),
    ]
    for call, text in cases:
        assert str(raises(TypeError, call)) == text


def test_none_is_absent_and_ignored_options_change_nothing(config):
    e = Engine(config(), None, None, None, None, None, None, None, None, None, None)
    e.close()
    Engine(config(), semantic=True, threshold=0.3, memory_fraction=float("nan")).close()
    Engine(config(), memory_fraction=2.0).close()
    Engine(config(), memory_fraction=-1).close()


def test_create_outside_a_running_loop_raises_at_once(config):
    with pytest.raises(RuntimeError, match="no running event loop"):
        Engine.create(config())


def test_create_resolves_to_an_engine_and_reports_errors_on_the_awaitable(config):
    async def main():
        engine = await Engine.create(config=config(), ttl=60)
        assert type(engine) is Engine
        answer = await engine.query("search results")
        assert answer.cache_status == 2
        engine.close()
        with pytest.raises(ValueError, match="invalid max_memory"):
            await Engine.create(config(), max_memory="lots")
        with pytest.raises(RuntimeError, match="config_toml is required"):
            await Engine.create()

    asyncio.run(main())


@pytest.mark.parametrize("road", ["constructor", "create"])
def test_dashboard_listener_reports_its_port_and_refuses_after_close(config, road):
    import socket

    assert Engine(config()).dashboard_addr() is None
    if road == "constructor":
        e = Engine(config(), dashboard_listen="127.0.0.1:0")
    else:
        async def make():
            return await Engine.create(config(), dashboard_listen="127.0.0.1:0")

        e = asyncio.run(make())
    host, port = e.dashboard_addr().rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    socket.create_connection((host, int(port)), timeout=5).close()
    e.close()
    assert e.dashboard_addr() == f"{host}:{port}"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=5)


@pytest.mark.parametrize("value", ["", "   ", "\t", "2", "2x"])
def test_the_worker_thread_override_set_to_nothing_counts_as_unset(config, value):
    # Launchers often export every name they know, with an empty value for those left out.
    code = f"""
        import asyncio, json, urllib.request, quorvane
        def workers(addr):
            return json.loads(urllib.request.urlopen(f"http://{{addr}}/debug/runtime", timeout=10).read())["num_workers"]
        async def main():
            e = await quorvane.Engine.create({config()!r}, dashboard_listen="127.0.0.1:0")
            n = await asyncio.to_thread(workers, e.dashboard_addr())
            e.close()
            return n
        try:
            own = quorvane.Engine({config()!r})
            own.close()
            print(asyncio.run(main()))
        except RuntimeError as err:
            print("RuntimeError", err)
    """
    out = run_script(code, dict(os.environ, QUORVANE_WORKER_THREADS=value))
    assert out.returncode == 0, out.stderr
    if value == "2x":
        assert out.stdout.startswith("RuntimeError"), out.stdout
        assert 'QUORVANE_WORKER_THREADS must be a whole number from 1 to 4096, got "2x"' in out.stdout
    else:
        assert out.stdout.strip() == str(2 if value == "2" else len(os.sched_getaffinity(0))), out.stdout


@needs_address_space_limits
def test_an_engine_starts_and_answers_under_an_address_space_limit(config):
    # As a user who bounds the process with `ulimit -v 600000` runs it: the cache's heap reserves
    # its address space in steps, so the limit leaves room for the engine's threads. Every thread
    # that allocates reserves 64 MiB for an arena of the C library's own, up to eight per CPU, so
    # with one worker per CPU what the limit leaves depends on the machine; the workers and arenas
    # are set, as the README advises such a user, so that the limit means the same everywhere.
    code = f"""
    import asyncio, resource
    resource.setrlimit(resource.RLIMIT_AS, (600000 * 1024, 600000 * 1024))
    from quorvane import Engine

    async def main():
        engine = Engine({config()!r})
        try:
            for i in range(200):
                await engine.query(f"rust under an address space limit {{i}}")
        finally:
            engine.close()

    asyncio.run(main())
    print("answered")
    """
    out = run_script(code, dict(os.environ, QUORVANE_WORKER_THREADS="4", MALLOC_ARENA_MAX="2"))
    assert out.returncode == 0 and "answered" in out.stdout, out.stderr[-3000:]
