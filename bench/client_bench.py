"""QuorvaneClient against the official grpcio Python stub, both calling SearchService/Query on
one local grpcio server (a child process answering every query with the same ten results).

Figures, each printed as quorvane / grpcio measured in this run:
  blocking latency    p50 of sequential `query` vs a sync stub call        (goal <= 1.0)
  awaitable latency   p50 of sequential `await query_async` vs grpc.aio    (goal <= 1.0)
  awaitable throughput, 64 concurrent calls: calls/s vs grpc.aio           (goal >= 1.0)
  client CPU per call in that run (all threads of this process; the server is a child process),
  which shows the client's own cost when the one-process Python server is what bounds throughput
and, quorvane alone, the first call of a fresh client (its connection made by that call), median over
several fresh clients: a blocking `query` vs an awaited `query_async` (goal: awaitable <= 2 x blocking
+ 10 ms)
Run: python3 bench/client_bench.py  (with the module installed)
"""
import asyncio
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

import quorvane_pb  # noqa: E402

PATH = "/quorvane.v1.SearchService/Query"
SEQUENTIAL = 3000
FRESH_CLIENTS = 9
CONCURRENT = 64
THROUGHPUT_CALLS = 20000


def serve():
    import grpc

    pb = quorvane_pb.load()
    reply = pb.QueryResponse(
        results=[pb.SearchResult(id="doc-%d" % i, score=1.0 / (i + 1), content="content of document %d" % i,
                                 metadata_json=b'{"source":"bench"}', upstream_id="default") for i in range(10)],
        cache_status=1, took_ms=1, generated_at=1700000000000).SerializeToString()

    async def main():
        server = grpc.aio.server(options=[("grpc.so_reuseport", 0)])

        async def query(request, context):
            return reply

        handler = grpc.method_handlers_generic_handler(
            "quorvane.v1.SearchService", {"Query": grpc.unary_unary_rpc_method_handler(query)})
        server.add_generic_rpc_handlers((handler,))
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        print("PORT", port, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        await server.stop(0)

    asyncio.run(main())


def p50(samples):
    return statistics.median(samples)


def blocking_latency(call):
    for _ in range(200):
        call()
    samples = []
    for _ in range(SEQUENTIAL):
        t = time.perf_counter()
        call()
        samples.append(time.perf_counter() - t)
    return p50(samples)


async def awaitable_latency(call):
    for _ in range(200):
        await call()
    samples = []
    for _ in range(SEQUENTIAL):
        t = time.perf_counter()
        await call()
        samples.append(time.perf_counter() - t)
    return p50(samples)


def first_calls(quorvane, url):
    """Medians of the first call of a fresh client: blocking, then awaitable (each its own client)."""
    blocking, awaitable = [], []

    async def first_awaited(client):
        t = time.perf_counter()
        await client.query_async("what is rust ownership", 10)
        return time.perf_counter() - t

    for _ in range(FRESH_CLIENTS):
        client = quorvane.QuorvaneClient(url)
        t = time.perf_counter()
        client.query("what is rust ownership", 10)
        blocking.append(time.perf_counter() - t)
        del client
        awaitable.append(asyncio.run(first_awaited(quorvane.QuorvaneClient(url))))
    return p50(blocking), p50(awaitable)


async def awaitable_throughput(call):
    async def worker(n):
        for _ in range(n):
            await call()

    await asyncio.gather(*[worker(20) for _ in range(CONCURRENT)])  # warm-up
    calls = (THROUGHPUT_CALLS // CONCURRENT) * CONCURRENT
    t, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*[worker(THROUGHPUT_CALLS // CONCURRENT) for _ in range(CONCURRENT)])
    return calls / (time.perf_counter() - t), (time.process_time() - cpu) / calls


def main():
    import grpc

    import quorvane

    pb = quorvane_pb.load()
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        target = "127.0.0.1:%d" % port
        request = pb.QueryRequest(q="what is rust ownership", top_k=10)

        first_blocking, first_awaitable = first_calls(quorvane, "http://" + target)
        client = quorvane.QuorvaneClient("http://" + target)
        channel = grpc.insecure_channel(target)
        stub = channel.unary_unary(PATH, request_serializer=pb.QueryRequest.SerializeToString,
                                   response_deserializer=pb.QueryResponse.FromString)

        ours = blocking_latency(lambda: client.query("what is rust ownership", 10))
        theirs = blocking_latency(lambda: stub(request))
        rows = [("blocking latency p50", ours * 1e6, theirs * 1e6, "us", ours / theirs, "<= 1.0")]

        async def run_async():
            aio_channel = grpc.aio.insecure_channel(target)
            aio_stub = aio_channel.unary_unary(PATH, request_serializer=pb.QueryRequest.SerializeToString,
                                               response_deserializer=pb.QueryResponse.FromString)
            ours = await awaitable_latency(lambda: client.query_async("what is rust ownership", 10))
            theirs = await awaitable_latency(lambda: aio_stub(request))
            rows.append(("awaitable latency p50", ours * 1e6, theirs * 1e6, "us", ours / theirs, "<= 1.0"))
            ours, our_cpu = await awaitable_throughput(lambda: client.query_async("what is rust ownership", 10))
            theirs, their_cpu = await awaitable_throughput(lambda: aio_stub(request))
            rows.append(("awaitable throughput, 64 concurrent", ours, theirs, "calls/s", ours / theirs, ">= 1.0"))
            rows.append(("client CPU per call, 64 concurrent", our_cpu * 1e6, their_cpu * 1e6, "us", our_cpu / their_cpu,
                         "(lower is cheaper)"))
            await aio_channel.close()

        asyncio.run(run_async())
        channel.close()
        print("%-38s %12s %12s %8s %7s  %s" % ("figure", "quorvane", "grpcio", "unit", "ratio", "goal"))
        for name, a, b, unit, ratio, goal in rows:
            print("%-38s %12.1f %12.1f %8s %7.2f  %s" % (name, a, b, unit, ratio, goal))
        print()
        print("first call of a fresh client, median of %d clients (quorvane alone)" % FRESH_CLIENTS)
        print("%-38s %12s %12s %8s %7s  %s" % ("figure", "awaitable", "blocking", "unit", "ratio", "goal"))
        goal = 2 * first_blocking + 0.010
        print("%-38s %12.2f %12.2f %8s %7.2f  %s (%.2f ms: %s)" % (
            "first call, connection included", first_awaitable * 1e3, first_blocking * 1e3, "ms",
            first_awaitable / first_blocking, "<= 2 x blocking + 10 ms", goal * 1e3,
            "met" if first_awaitable <= goal else "missed"))
    finally:
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
