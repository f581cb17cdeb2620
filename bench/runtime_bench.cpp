// Costs of the runtime's building blocks and of one local HTTP exchange: spawning a task,
// a semaphore hand-over between tasks, a one-shot round trip through the blocking pool,
// and a keep-alive GET against a loopback server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>

#include "common/http_client.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "common/runtime/semaphore.h"
#include "tests/support/http_test_server.h"

namespace {

using boost::asio::awaitable;
using namespace quorvane;

std::shared_ptr<rt::Runtime> runtime(std::size_t workers) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  return std::move(rt::Runtime::create(o)).value();
}

// Each iteration spawns 1000 tasks that only count down a latch, then waits for all of them;
// range(0) sets the worker count, 1 or 4.
void BM_SpawnAndFinish(benchmark::State& state) {
  auto rt = runtime(static_cast<std::size_t>(state.range(0)));
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    // A std::latch cannot be reset, so each iteration makes a new one.
    std::latch done(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      rt->spawn([](std::latch* d) -> awaitable<void> {
        d->count_down();
        co_return;
      }(&done));
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnAndFinish)->Arg(1)->Arg(4)->UseRealTime();

void BM_SemaphoreUncontended(benchmark::State& state) {
  auto rt = runtime(1);
  rt::Semaphore sem(1);
  for (auto _ : state) {
    // One task on one worker takes the single permit 1000 times, and no other task waits for it.
    rt->block_on([](rt::Semaphore s) -> awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        auto p = co_await s.acquire();
        benchmark::DoNotOptimize(p);
      }
    }(sem));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SemaphoreUncontended)->UseRealTime();

void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  auto rt = runtime(2);
  const rt::RuntimeHandle h = rt->handle();
  for (auto _ : state) {
    rt->block_on([](rt::RuntimeHandle h) -> awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto job = [i] { return i; };
        // Each job runs on the blocking pool and its result comes back to the coroutine, 100 round
        // trips per iteration.
        auto r = co_await h.spawn_blocking(std::move(job));
        benchmark::DoNotOptimize(r);
      }
    }(h));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

void BM_HttpGetKeepAlive(benchmark::State& state) {
  test_support::HttpTestServer server(
      [](const test_support::TestRequest&, test_support::TestConnection& c) { c.respond(200, "[]"); });
  auto rt = runtime(2);
  // One client serves every iteration, so its connections can stay open between them.
  auto client = std::move(HttpClient::create()).value();
  const std::string url = server.url("/query");
  for (auto _ : state) {
    rt->block_on([](HttpClient& c, std::string url) -> awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        HttpRequest req{"GET", url, {}, ""};
        auto r = co_await c.send(std::move(req));
        if (r) {
          // The body is read to its end before the next send, so no answer stays unread on the
          // connection.
          auto body = co_await r->bytes();
          benchmark::DoNotOptimize(body);
        }
      }
    }(*client, url));
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // The server's connection count after the run, set beside the number of GETs.
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_HttpGetKeepAlive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
