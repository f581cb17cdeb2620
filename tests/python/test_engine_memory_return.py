"""Engine.clear() and giving memory back: the cache's entries are freed with the interpreter lock
released, and the heap trim that returns their pages runs on the engine's blocking pool, never on
the thread that asked."""
import asyncio
import os
import tempfile
import time

import pytest
from conftest import WAIT_LIMIT, run_in_own_process, run_script

from quorvane import Engine

MiB = 1 << 20


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def clear_frees_without_the_lock_and_the_memory_goes_back(url):
    """Run in a process of its own, so that its RSS is the engine's."""
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n[proxy.retry]\nenabled = false\n')
    engine = Engine(f.name, max_memory="256MiB", max_entries=100_000)
    os.unlink(f.name)

    async def fill():
        texts = [f"memory return text {i}" for i in range(2_500)]
        for i in range(0, len(texts), 50):
            await asyncio.gather(*(engine.query(t) for t in texts[i:i + 50]))

    asyncio.run(fill())
    assert engine.stats()["size"] == 2_500  # 20 KB each: ~50 MB the cache holds
    before = Engine._memory_return()
    held = rss()
    engine.clear()
    assert engine.stats()["size"] == 0
    after = Engine._memory_return()
    assert after["clears_freed_holding_gil"] == before["clears_freed_holding_gil"]
    # The entries' pages come back as they are freed, and a heap trim follows on the engine's
    # blocking pool for what their queries left in the allocator; under AddressSanitizer, whose
    # allocator keeps freed blocks in quarantine and is not glibc's, only the trim is waited for.
    under_sanitizer = "libasan" in os.environ.get("LD_PRELOAD", "")
    deadline = time.monotonic() + WAIT_LIMIT
    while Engine._memory_return()["trims"] == before["trims"] or (not under_sanitizer and rss() > held - 30 * MiB):
        assert time.monotonic() < deadline, f"RSS {rss() / MiB:.0f} MiB after clear, {held / MiB:.0f} before"
        time.sleep(0.01)
    counts = Engine._memory_return()
    assert counts["trims"] > before["trims"]
    assert counts["trims_off_blocking_pool"] == 0
    engine.close()


def test_clear_frees_its_entries_with_the_lock_released_and_the_memory_goes_back(backend):
    backend.script(mode="bulk", bulk_results=1, bulk_bytes=20_000)
    run_in_own_process("test_engine_memory_return", "clear_frees_without_the_lock_and_the_memory_goes_back",
                       backend.url, limit=120)



def large_blocks_after_an_engine_starts(url, expect_own_mapping):
    """Run in a process of its own: glibc's thresholds are the process's."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                   "fsmblks", "uordblks", "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(f'[proxy]\nupstream_url = "{url}"\n')
    engine = Engine(f.name, max_memory="64MiB")
    os.unlink(f.name)
    # A 4 MiB block freed is what makes glibc keep blocks of up to that size in its arenas from then
    # on: a large answer's buffers would stay resident there after the answer is done.
    libc.free(libc.malloc(4 * MiB))
    before = libc.mallinfo2().hblks
    block = libc.malloc(2 * MiB)
    own = libc.mallinfo2().hblks - before
    libc.free(block)
    engine.close()
    assert own == (1 if expect_own_mapping else 0), own


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator takes the place of glibc's")
def test_large_blocks_keep_mappings_of_their_own_once_an_engine_starts(backend):
    # The buffers a large answer is read and parsed in go back as soon as they are freed; with the
    # trims turned off the process's allocator is left as it is.
    for trim, own in ((None, True), ("off", False)):
        env = dict(os.environ)
        env.pop("QUORVANE_HEAP_TRIM", None)
        if trim:
            env["QUORVANE_HEAP_TRIM"] = trim
        here = os.path.dirname(os.path.abspath(__file__))
        out = run_script(f"import sys; sys.path[:0] = [{here!r}]\n"
                         "from test_engine_memory_return import large_blocks_after_an_engine_starts as run\n"
                         f"run({backend.url!r}, {own!r})\n", env=env)
        assert out.returncode == 0, f"QUORVANE_HEAP_TRIM={trim}: {out.stderr[-2000:]}"
