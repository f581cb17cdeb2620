"""What a child process forked from one that runs engines may do, and what it must leave alone:
its own descriptors, the parent's dashboard port, and the locks of the parent's threads."""
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import FORK_WARNING, run_script

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")

# How long a child may take before the parent reports it as hung and kills it.
CHILD_LIMIT = 20

# The parent side's wait for a forked child: its exit status, or "hung" after CHILD_LIMIT seconds
# (the child is then killed).
#
# Under the sanitizers a child may also hang in a lock that is none of this module's: GCC's
# AddressSanitizer runtime takes no lock of its allocator around fork() (LLVM's does since its
# version 18), so a child forked while a parent thread was inside malloc waits in its first
# malloc for good, in Python's own code after the fork as often as anywhere. Such a child waits
# in a futex (or yields in a spin) called from the runtime itself; this module's locks, and every
# lock of libc and Python, wait in libc. wait_for_child says "sanitizer" for it, not "hung". The
# system call numbers are x86-64's: elsewhere every such child counts as hung.
WAIT_FOR_CHILD = f"""
def held_by_the_sanitizer(pid):
    import os, time
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return False
    try:
        runtime = []
        with open(f"/proc/{{pid}}/maps") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and os.path.basename(fields[5]).startswith(("libasan.", "libubsan.")):
                    runtime.append([int(x, 16) for x in fields[0].split("-")])
        for _ in range(50):
            with open(f"/proc/{{pid}}/syscall") as f:
                said = f.read().split()  # the call's number, its 6 arguments, stack and instruction pointers
            if len(said) == 9 and said[0] in ("202", "24"):  # futex, sched_yield
                pc = int(said[-1], 16)
                return any(lo <= pc < hi for lo, hi in runtime)
            time.sleep(0.01)
    except OSError:  # gone meanwhile
        pass
    return False


def wait_for_child(pid):
    import os, signal, time
    deadline = time.monotonic() + {CHILD_LIMIT}
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            held = held_by_the_sanitizer(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "sanitizer" if held else "hung"
        time.sleep(0.01)
    return str(os.waitstatus_to_exitcode(done[1]))
"""


def _run(code, backend_url=""):
    return run_script(WAIT_FOR_CHILD + textwrap.dedent(code), dict(os.environ, QV_BACKEND=backend_url),
                      limit=120)


# How a forked child lets go of the engine it inherited.
CHILD_ENDINGS = {
    "close": "e.close(); e.close()",
    "async with": "asyncio.run(leave())",
    "release": "del e; gc.collect()",
    "close then release": "e.close(); del e; gc.collect()",
}


@pytest.mark.parametrize("ending", CHILD_ENDINGS)
def test_a_forked_child_letting_go_of_the_engine_closes_none_of_its_own_files(config, tmp_path, ending):
    # Daemonising code closes every inherited descriptor and opens its own, which take the lowest
    # free numbers: those the engine's listening socket had. Letting go of the engine afterwards
    # must leave every one of those files open.
    code = f"""
        import asyncio, gc, os, sys
        import quorvane
        e = quorvane.Engine({config()!r}, dashboard_listen="127.0.0.1:0")
        async def ask(text):
            return (await e.query(text)).cache_status
        async def leave():
            async with e:
                pass
        print(asyncio.run(ask("rust")))
        pid = os.fork()
        if pid == 0:
            try:
                os.closerange(3, 4096)
                files = [os.open(os.path.join({str(tmp_path)!r}, f"own {{i}}"), os.O_WRONLY | os.O_CREAT, 0o600)
                         for i in range(64)]
                {CHILD_ENDINGS[ending]}
                bad = []
                for i, fd in enumerate(files):
                    try:
                        os.write(fd, b"still mine")
                    except OSError as err:
                        bad.append((i, err.strerror))
                if bad:
                    print("child lost its files:", bad, file=sys.stderr)
                    sys.stderr.flush()
                    os._exit(3)
            except BaseException:
                import traceback; traceback.print_exc(); sys.stderr.flush(); os._exit(5)
            # No exit handlers: a leak checker in the child would count what the parent's threads
            # allocated, which only their stacks (not copied by the fork) point to.
            os._exit(0)
        print("child", wait_for_child(pid))
        print(asyncio.run(ask("rust")))
        e.close()
    """
    out = _run(code)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[:-1] == ["2", "child 0", "1"]
    assert sorted(p.read_bytes() for p in tmp_path.glob("own *")) == [b"still mine"] * 64


# The parent process: an engine serving its dashboard, a child forked after it, which lives on
# (until the test closes its standard input); the parent then dies without closing anything.
KILLED_PARENT = """
    import asyncio, os, select, signal, sys
    import quorvane
    e = quorvane.Engine({config!r}, dashboard_listen="127.0.0.1:0")
    async def ask():
        return (await e.query("rust")).cache_status
    assert asyncio.run(ask()) == 2
    pid = os.fork()
    if pid == 0:
        os.write(1, f"child {{os.getpid()}}\\n".encode())  # running its own code: the fork has returned here
        select.select([sys.stdin], [], [], 60)
        os._exit(0)
    os.write(1, f"dashboard {{e.dashboard_addr()}}\\n".encode())  # one write: the child writes here too
    os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_parent_killed_while_its_forked_child_lives_leaves_its_dashboard_port_free(config):
    script = (f"import warnings\nwarnings.filterwarnings('ignore', {FORK_WARNING!r}, DeprecationWarning)\n"
              + textwrap.dedent(KILLED_PARENT.format(config=config())))
    parent = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", script], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    child = None
    try:
        said = dict(parent.stdout.readline().split() for _ in range(2))
        assert parent.wait(timeout=60) == -signal.SIGKILL, parent.stderr.read()
        addr, child = said["dashboard"], int(said["child"])
        os.kill(child, 0)  # the child still lives
        host, port = addr.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the engine binds
            try:
                s.bind((host, int(port)))
                s.listen()
            except OSError as err:
                pytest.fail(f"the dashboard port of the killed parent is still taken: {err}")
        os.kill(child, 0)  # and still lived while the port was bound
    finally:
        parent.stdin.close()  # the child leaves when its standard input ends
        if parent.poll() is None:
            parent.kill()
        parent.wait()
        parent.stdout.close()
        parent.stderr.close()


def test_forks_while_answers_stream_to_the_parents_event_loop_leave_every_child_free(config, backend):
    # Answers reach the loop's delivery queue from the engine's threads while the parent forks;
    # a fork may come while one of those threads holds the queue's lock. Each child closes the
    # inherited loop (which lets go of its reader of the queue) and drops the engine: none may
    # wait for a lock that only a thread of the parent could give back.
    backend.script(delay_ms=2)
    code = f"""
        import asyncio, gc, os, sys
        import quorvane
        e = quorvane.Engine({config()!r})
        loop = asyncio.new_event_loop()
        async def fire(wave):
            return [e.query(f"wave {{wave}} text {{i}}", skip_cache=True) for i in range(40)]
        async def settle(futures):
            return [(await f).cache_status for f in futures]
        hung, failed, held, answered = 0, 0, 0, 0
        for wave in range(40):
            futures = loop.run_until_complete(fire(wave))
            for _ in range(3):
                # Between runs of the loop: the answers arrive meanwhile, on the engine's threads.
                pid = os.fork()
                if pid == 0:
                    try:
                        loop.close()
                        del e
                        gc.collect()
                    except BaseException:
                        import traceback; traceback.print_exc(); sys.stderr.flush(); os._exit(5)
                    os._exit(0)
                status = wait_for_child(pid)
                hung += status == "hung"
                held += status == "sanitizer"
                failed += status not in ("0", "hung", "sanitizer")
            answered += loop.run_until_complete(settle(futures)).count(2)
        loop.close()
        print("hung", hung, "failed", failed, "answered", answered)
        print("held by the sanitizer", held)
        e.close()
    """
    out = _run(code, backend.url)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[0] == f"hung 0 failed 0 answered {40 * 40}", out.stdout


def test_a_forked_child_makes_its_own_engine_through_the_process_wide_runtime(config):
    # The usual shape of a pre-forking server: the parent has used the process-wide runtime
    # (Engine.create, async with) before it forks, and each worker makes its own engine the same
    # way. The parent's runtime threads do not exist in the child; the child must not wait for them.
    code = f"""
        import asyncio, os, sys
        import quorvane
        async def main(text):
            async with await quorvane.Engine.create({config()!r}) as e:
                return (await e.query(text)).cache_status
        print(asyncio.run(main("rust")))
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if asyncio.run(main("python asyncio")) == 2 else 3)
            except BaseException:
                import traceback; traceback.print_exc(); sys.stderr.flush(); os._exit(5)
        print("child", wait_for_child(pid))
        print(asyncio.run(main("rust")))
    """
    out = _run(code)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[:-1] == ["2", "child 0", "2"]


def test_children_forked_while_the_dashboard_streams_answers_each_return_from_close(config):
    # The parent's dashboard keeps its runtime's threads busy: large walks sent to clients that ask
    # again at once, each request's reads parked on the engine's token. A fork may come while one
    # of those threads holds a lock of the token, of a parked read or of the runtime's queue; a
    # child's close() that cancelled the token as the parent's would waits for that lock for good.
    # Every child must come back from close(), and the parent's dashboard serve on.
    code = f"""
        import asyncio, gc, http.client, json, os, signal, sys, threading, time
        import quorvane
        ENTRIES, CHILDREN, WAVE = 2000, 120, 8
        e = quorvane.Engine({config()!r}, dashboard_listen="127.0.0.1:0")
        async def fill():
            sem = asyncio.Semaphore(64)
            async def one(i):
                async with sem:
                    await e.query(f"streamed entry {{i}}")
            await asyncio.gather(*(one(i) for i in range(ENTRIES)))
        asyncio.run(fill())
        host, port = e.dashboard_addr().rsplit(":", 1)

        stop = threading.Event()
        served = threading.Condition()
        counts, faults = [], []
        def read(n, paths):
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            try:
                while not stop.is_set():
                    for path in paths:
                        conn.request("GET", path)
                        r = conn.getresponse()
                        body = r.read()
                        if r.status != 200 or not body:
                            faults.append((path, r.status, len(body)))
                            return
                    with served:
                        counts[n] += 1
                        served.notify_all()
            except Exception as err:
                faults.append(repr(err))
            finally:
                conn.close()
        readers = [["/cache/entries"]] * 3 + [["/dashboard", "/dashboard/app.js", "/dashboard/style.css"]]
        counts[:] = [0] * len(readers)
        threads = [threading.Thread(target=read, args=(n, paths)) for n, paths in enumerate(readers)]
        for t in threads:
            t.start()

        def each_reader_served_again(limit=20):
            # Until every reader has had another answer, or a reader has failed.
            with served:
                seen = list(counts)
                return served.wait_for(lambda: faults or all(c > s for c, s in zip(counts, seen)), limit)

        each_reader_served_again()
        children = []
        while len(children) < CHILDREN and not faults:
            for _ in range(WAVE):
                pid = os.fork()
                if pid == 0:
                    try:
                        e.close()
                        e.close()
                        del e
                        gc.collect()
                    except BaseException:
                        import traceback; traceback.print_exc(); sys.stderr.flush(); os._exit(5)
                    os._exit(0)
                children.append(pid)
            # The next wave once the answers have gone on: its forks fall elsewhere in the streams.
            each_reader_served_again()

        # One limit for all: a child that has not left by then is hung in close().
        deadline = time.monotonic() + {CHILD_LIMIT}
        hung, failed, held, waiting = 0, 0, 0, list(children)
        while waiting:
            if time.monotonic() > deadline:
                for pid in waiting:
                    if held_by_the_sanitizer(pid):
                        held += 1
                    else:
                        hung += 1
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                break
            still = []
            for pid in waiting:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == 0:
                    still.append(pid)
                elif os.waitstatus_to_exitcode(status) != 0:
                    failed += 1
            waiting = still
            time.sleep(0.01)
        print("children", len(children), "hung", hung, "failed", failed)

        print("served after", bool(each_reader_served_again()) and not faults)
        stop.set()
        for t in threads:
            t.join()
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/cache/entries")
        r = conn.getresponse()
        print("entries", r.status, json.loads(r.read())["total"])
        conn.close()
        print("faults", faults)
        e.close()
    """
    out = _run(code)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[:-1] == ["children 120 hung 0 failed 0", "served after True", "entries 200 2000",
                                           "faults []"]


def test_a_fork_after_an_engine_that_stored_nothing_closed_warns_of_no_thread(config):
    # An engine cleared and closed having stored nothing leaves the process as it found it: one
    # thread, so a fork (os.fork, a fork-based multiprocessing pool) warns of none on Python 3.12+.
    code = f"""
        import gc, os, warnings
        import quorvane
        e = quorvane.Engine({config()!r}, max_memory="64MiB")
        e.clear()
        e.close()
        del e
        gc.collect()
        with open("/proc/self/status") as f:
            print("threads", [line.split()[1] for line in f if line.startswith("Threads:")][0])
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            pid = os.fork()
            if pid == 0:
                os._exit(0)
        print("child", wait_for_child(pid))
        print("warnings", [str(w.message) for w in seen])
    """
    out = _run(code)
    assert (out.returncode, out.stderr) == (0, ""), out.stdout
    assert out.stdout.split("\n")[:-1] == ["threads 1", "child 0", "warnings []"]
