"""Engine.clear() and giving memory back: the cache's entries are freed with the interpreter lock
released, and the heap trim that returns their pages runs on the engine's blocking pool, never on
the thread that asked."""
import asyncio
import os
import tempfile
import time

from conftest import WAIT_LIMIT, run_in_own_process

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

