// Requests on kept-alive upstream connections whose previous answers were large: 20,000 distinct
// requests through one HTTP client, 32 at a time, every third answered with 2 MB and the others
// with a few hundred bytes, each with a 6 s time limit. The loopback server answers every request
// at once, so none has any reason to come near its limit; one that does waited with its answer
// unread in the socket. Prints how many came within a second of the limit (or passed it), and the
// same for a control round with small answers only.
//
//   build/dev/bench/keepalive_reads_bench [requests] [workers]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/runtime/runtime.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace quorvane;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 32;
constexpr std::chrono::milliseconds kLimit{6000};
constexpr std::chrono::milliseconds kNear{5000};
constexpr std::size_t kLarge = 2u << 20;
constexpr std::size_t kSmall = 600;

struct Tally {
  std::atomic<int> ok{0}, timed_out{0}, failed{0}, near_limit{0};
  std::atomic<long long> slowest_ms{0};
};

// `workers` coroutines share the request numbers, so 32 requests are in flight until the last.
double run_round(rt::Runtime& runtime, HttpClient& client, const test_support::HttpTestServer& server, int requests,
                 bool large_answers, Tally& tally) {
  std::atomic<int> next{0};
  std::latch done(kInFlight);
  const auto t0 = Clock::now();
  for (int w = 0; w < kInFlight; ++w) {
    runtime.spawn([](HttpClient& c, const test_support::HttpTestServer& s, std::atomic<int>& next, int requests,
                     bool large, Tally& tally, std::latch& done) -> awaitable<void> {
      for (int i; (i = next.fetch_add(1)) < requests;) {
        const bool big = large && i % 3 == 0;
        HttpRequest req{"GET", s.url("/" + std::to_string(big ? kLarge : kSmall) + "?q=" + std::to_string(i)), {}, ""};
        const auto start = Clock::now();
        auto resp = co_await c.send(std::move(req));
        std::optional<HttpError> error;
        if (!resp) {
          error = resp.error();
        } else {
          auto body = co_await resp->bytes();
          if (!body) error = body.error();
        }
        const auto took = Clock::now() - start;
        if (!error) {
          tally.ok.fetch_add(1);
        } else if (error->is_timeout()) {
          tally.timed_out.fetch_add(1);
        } else {
          tally.failed.fetch_add(1);
        }
        if (took >= kNear) tally.near_limit.fetch_add(1);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        long long seen = tally.slowest_ms.load();
        while (ms > seen && !tally.slowest_ms.compare_exchange_weak(seen, ms)) {
        }
      }
      done.count_down();
    }(client, server, next, requests, large_answers, tally, done));
  }
  done.wait();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const std::size_t workers = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  const std::string large(kLarge, 'L');
  const std::string small(kSmall, 's');
  test_support::HttpTestServer server([&](const test_support::TestRequest& r, test_support::TestConnection& c) {
    const bool big = r.target.starts_with("/" + std::to_string(kLarge));
    c.respond(200, big ? large : small, "application/json");
  });
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  auto runtime = std::move(rt::Runtime::create(o)).value();

  std::printf("%d requests, %d at a time, %zu workers, %lld ms limit; near = within %lld ms of it or past it\n", requests,
              kInFlight, workers, static_cast<long long>(kLimit.count()),
              static_cast<long long>((kLimit - kNear).count()));
  for (bool large_answers : {false, true}) {
    HttpClientOptions co;
    co.timeout = kLimit;
    auto client = std::move(HttpClient::create(co)).value();
    Tally t;
    const double secs = run_round(*runtime, *client, server, requests, large_answers, t);
    std::printf("%-34s %6.1f s  ok %6d  timed out %4d  failed %4d  near limit %4d  slowest %6lld ms\n",
                large_answers ? "every third answer 2 MB:" : "small answers only (control):", secs, t.ok.load(),
                t.timed_out.load(), t.failed.load(), t.near_limit.load(), t.slowest_ms.load());
    client.reset();
  }
  return 0;
}
