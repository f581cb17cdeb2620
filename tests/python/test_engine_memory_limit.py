"""An engine whose threads cannot all start (a lowered RLIMIT_AS with large thread stacks, in a
process of its own; see memory_limited.py): short of a thread it needs, it refuses to start with
the runtime's reason; started with room for no further thread, every query gets an answer or an
error within a bound and its walk route never stays walking. The limits are found by measuring
what the engine uses, so they follow whatever the cache heap and the threads reserve. Short of the
memory for one upstream answer, that query fails and the next ones are answered."""
import os

from conftest import needs_address_space_limits
from memory_limited import HERE, STACK, MiB, least_limit_to_start, run_child
from own_backend import FakeProcess

# A query to the local fake backend takes milliseconds; one that has nothing after this is lost.
BOUND = 15.0


@needs_address_space_limits
def test_an_engine_without_the_threads_it_needs_refuses_to_start_and_one_without_more_answers_everything(config):
    path = config()
    least = least_limit_to_start(path)
    # Half a stack either side of the least limit: room for every allocation, but on one side not
    # for the engine's last thread, on the other for no thread beyond its own.
    short = run_child(["start", least - STACK // 2, path], 120)
    assert "crashed" not in short, short
    assert not short["started"], short
    assert short["refused"].startswith("RuntimeError: runtime: cannot start"), short
    got = run_child(["load", least + STACK // 2, path, 200, BOUND, 3], 4 * BOUND + 60)
    assert "crashed" not in got, got
    assert got["started"], got
    assert (got["answered"], got["failed"], got["unanswered"]) == (200, 0, 0), got
    assert got["stuck_walks"] == 0, got
    assert all(w.startswith("HTTP/1.1 200") for w in got["walks"]), got


@needs_address_space_limits
def test_an_answer_too_large_for_the_memory_left_fails_its_query_and_the_engine_answers_the_next(tmp_path):
    """Without the memory to hold an upstream answer, that query fails, and the upstream client
    goes on serving: a failure thrown into the HTTP library's callbacks would leave the client
    stuck for good, that query waiting for ever and every later one failing."""
    with FakeProcess(os.path.join(HERE, "memory_limited.py"), "backend") as backend:
        path = tmp_path / "engine.toml"
        path.write_text(f'[proxy]\nupstream_url = "{backend.url}"\n[proxy.retry]\nenabled = false\n')
        got = run_child(["big", 32 * MiB, path, 60_000_000, 5, BOUND], 4 * BOUND + 60, large_stacks=False)
    assert "crashed" not in got, got
    assert got["big"] == "RuntimeError: query: status 502", got
    assert got["after"] == {"answered": 5, "unanswered": 0, "failed": 0}, got
