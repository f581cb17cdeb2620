"""Giving memory back: Engine.clear() frees the cache's entries with the interpreter lock released,
their pages go back off the thread that freed them, whether an engine still runs or not, and an
engine leaves the process's own allocator as it found it."""
import asyncio
import gc
import os
import tempfile
import time

import pytest
from conftest import WAIT_LIMIT, run_in_own_process

from quorvane import Engine

MiB = 1 << 20
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def make_engine(url, **kwargs):
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
    try:
        return Engine(f.name, **kwargs)
    finally:
        os.unlink(f.name)


def ask_all(engine, texts):
    async def ask():
        answers = []
        for i in range(0, len(texts), 50):
            answers += await asyncio.gather(*(engine.query(t) for t in texts[i:i + 50]))
        return answers
    return asyncio.run(ask())


def wait_for_rss_below(limit, what):
    deadline = time.monotonic() + WAIT_LIMIT
    while rss() > limit:
        assert time.monotonic() < deadline, f"{what}: RSS {rss() / MiB:.0f} MiB, expected below {limit / MiB:.0f}"
        time.sleep(0.01)


def clear_frees_without_the_lock_and_the_memory_goes_back(url):
    """Run in a process of its own, so that its RSS is the engine's."""
    engine = make_engine(url, max_memory="256MiB", max_entries=100_000)
    ask_all(engine, [f"memory return text {i}" for i in range(2_500)])
    assert engine.stats()["size"] == 2_500  # 20 KB each: ~50 MB the cache holds
    before = Engine._memory_return()
    held = rss()
    engine.clear()
    assert engine.stats()["size"] == 0
    after = Engine._memory_return()
    assert after["clears_freed_holding_gil"] == before["clears_freed_holding_gil"]
    # The entries' pages go back in a release on the heap's own thread; under AddressSanitizer,
    # whose allocator keeps freed blocks in quarantine, only the release is waited for.
    deadline = time.monotonic() + WAIT_LIMIT
    while Engine._memory_return()["releases"] == before["releases"] or (not UNDER_SANITIZER and rss() > held - 30 * MiB):
        assert time.monotonic() < deadline, f"RSS {rss() / MiB:.0f} MiB after clear, {held / MiB:.0f} before"
        time.sleep(0.01)
    engine.close()


def test_clear_frees_its_entries_with_the_lock_released_and_the_memory_goes_back(backend):
    backend.script(mode="bulk", bulk_results=1, bulk_bytes=20_000)
    run_in_own_process("test_engine_memory_return", "clear_frees_without_the_lock_and_the_memory_goes_back",
                       backend.url, limit=120)


def test_pages_kept_for_later_answer_bodies_go_back_once_idle(backend):
    backend.script(mode="bulk", bulk_results=4, bulk_bytes=50_000)  # bodies of some 200 KB
    engine = make_engine(backend.url, max_memory="64MiB")
    ask_all(engine, [f"spare pages text {i}" for i in range(200)])
    assert Engine._memory_return()["body_spares"] > 0
    deadline = time.monotonic() + WAIT_LIMIT
    while Engine._memory_return()["body_spares"] > 0:
        assert time.monotonic() < deadline, Engine._memory_return()
        time.sleep(0.01)
    engine.close()


def answers_dropped_after_the_last_engine_closed_go_back(url):
    """Run in a process of its own: the answers a program keeps hold their cache entries, which it
    lets go only after the engine is gone."""
    engine = make_engine(url, max_memory="256MiB", max_entries=100_000)
    answers = ask_all(engine, [f"kept answer text {i}" for i in range(2_500)])  # 20 KB each
    engine.close()
    del engine
    gc.collect()
    time.sleep(1.5)  # what the engine let go is given back first
    held = rss()
    del answers
    gc.collect()
    assert Engine._memory_return()["cache_heap_blocks"] < 4 * MiB
    wait_for_rss_below(held - 30 * MiB, "2,500 answers of 20 KB dropped with no engine left")


@pytest.mark.skipif(UNDER_SANITIZER, reason="AddressSanitizer keeps freed blocks in quarantine")
def test_answers_dropped_after_the_last_engine_closed_go_back(backend):
    backend.script(mode="bulk", bulk_results=1, bulk_bytes=20_000)
    run_in_own_process("test_engine_memory_return", "answers_dropped_after_the_last_engine_closed_go_back",
                       backend.url, limit=120)


def threads():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def an_engine_that_stored_nothing_leaves_no_thread(url):
    """Run in a process of its own, so that its counts are the engine's alone."""
    engine = make_engine(url, max_memory="64MiB")
    engine.clear()
    engine.close()
    del engine
    gc.collect()
    counts = Engine._memory_return()
    seen = {k: counts[k] for k in ("release_threads_started", "release_thread_running", "allocator_trims")}
    # Nothing was freed, so no release thread was started and the allocator was not trimmed. A trim
    # would also give back the host program's own free pages, which it then faults in again.
    assert seen == {"release_threads_started": 0, "release_thread_running": 0, "allocator_trims": 0}, seen
    assert threads() == 1, f"{threads()} threads once the engine is gone"


def test_an_engine_that_stored_nothing_starts_no_release_thread_and_trims_nothing(backend):
    run_in_own_process("test_engine_memory_return", "an_engine_that_stored_nothing_leaves_no_thread", backend.url)


def host_buffer_faults(url, missing_config):
    """Run in a process of its own. The host program's own 2 MiB buffer (malloc, every page
    written, free) as glibc serves it alone: from the top of its heap once one was freed, with no
    page faults. An engine that changed the allocator's settings would make each round map and
    fault the buffer anew, while it runs and after."""
    import ctypes
    import resource

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def faults(rounds=20):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(rounds):
            block = libc.malloc(2 * MiB)
            ctypes.memset(block, 1, 2 * MiB)
            libc.free(block)
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

    faults(3)
    seen = {"alone": faults()}
    engine = make_engine(url, max_memory="64MiB")
    ask_all(engine, [f"host buffer text {i}" for i in range(200)])
    seen["engine running"] = faults()
    engine.close()
    del engine
    seen["engine closed"] = faults()
    try:
        Engine(missing_config)
    except Exception:
        pass
    seen["engine refused"] = faults()
    # The count is the whole process's (an engine's threads fault pages of their own meanwhile), but a
    # buffer of 512 pages faulted anew in each round would add 10,240.
    assert all(n <= seen["alone"] + 20 * 64 for n in seen.values()), seen


@pytest.mark.skipif(UNDER_SANITIZER, reason="AddressSanitizer's allocator takes the place of glibc's")
def test_an_engine_leaves_the_process_allocator_as_it_found_it(backend, tmp_path):
    run_in_own_process("test_engine_memory_return", "host_buffer_faults", backend.url,
                       str(tmp_path / "missing.toml"), limit=120)
