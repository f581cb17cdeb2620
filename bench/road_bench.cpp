// Figures of the query road: coalescing of identical concurrent misses, throughput of
// distinct misses against a local own-protocol backend compared with plain libcurl, and the
// latency of a cache hit through the whole road.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sleep.h"
#include "proxy/server/app_state.h"
#include "proxy/server/query_core.h"

namespace {

using namespace quorvane;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 1000;
constexpr long kMaxIdle = 32;  // the idle connections the adapter's client keeps

// An upstream that answers after a short pause and counts its calls.
class SlowUpstream : public proxy::UpstreamAdapter {
 public:
  std::atomic<int> calls{0};
  awaitable<proxy::SearchOutcome> search(const proxy::ProxyRequest&) override {
    calls.fetch_add(1);
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    proxy::QueryResponse r;
    r.results.push_back(proxy::SearchResult{"1", 0.9f, "answer", std::nullopt, std::nullopt});
    co_return r;
  }
  // The other overrides return fixed values. search_vector ignores the vector and goes through
  // search, so it is counted in calls too.
  awaitable<Result<bool, proxy::ProxyError>> health_check() override { co_return true; }
  std::string_view base_url() const override { return "http://bench.invalid"; }
  std::chrono::seconds timeout() const override { return std::chrono::seconds(30); }
  proxy::AdapterDescription describe() const override { return {"generic", {}}; }
  proxy::QueryMode query_mode() const override { return proxy::QueryMode::TextNative; }
  void set_query_mode(proxy::QueryMode) override {}
  awaitable<proxy::SearchOutcome> search_vector(const proxy::ProxyRequest& r, std::vector<float>) override {
    co_return co_await search(r);
  }
  awaitable<Result<proxy::QueryMode, proxy::ProxyError>> detect_query_mode() override {
    co_return proxy::QueryMode::TextNative;
  }
};

std::shared_ptr<rt::Runtime> make_runtime(std::size_t workers) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  return std::move(rt::Runtime::create(o)).value();
}

// Only the request id varies with n; query text, context and source stay as given.
proxy::ProxyRequest request(std::string q, int n) {
  proxy::ProxyRequest r;
  r.query = std::move(q);
  r.context = "global";
  r.request_id = "bench-" + std::to_string(n);
  r.source = "bench";
  return r;
}

// Runs `count` roads at once on the runtime and returns the wall time until all have answered.
template <class MakeQuery>
double run_concurrently(rt::Runtime& runtime, const server::AppState& state, int count, MakeQuery make,
                        std::atomic<int>& ok) {
  // Each road counts the latch down once, and the calling thread blocks on it until every spawned
  // road has finished.
  std::latch done(count);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The lambda captures nothing and takes everything as parameters, because a coroutine's
    // parameters are copied into its frame. Captures would live in the lambda object, which is
    // destroyed once the call returns. The latch and counter pointers stay valid because
    // done.wait() returns only after every task has counted down.
    runtime.spawn([](server::AppState s, proxy::ProxyRequest r, std::latch* d, std::atomic<int>* good) -> awaitable<void> {
      auto out = co_await server::query_core::execute_query(std::move(r), std::move(s), std::nullopt, false);
      if (out.status == 200) good->fetch_add(1);
      d->count_down();
    }(state, make(i), &done, &ok));
  }
  done.wait();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void identical_misses() {
  auto runtime = make_runtime(4);
  config::ProxyConfig cfg;
  // This URL is never contacted: the factory below wraps the endpoint around the one SlowUpstream,
  // whose calls count is read after the run.
  cfg.upstreams.push_back(config::UpstreamEndpointConfig{.id = "slow", .url = "http://bench.invalid"});
  auto upstream = std::make_shared<SlowUpstream>();
  auto state = std::move(server::build_app_state(cfg, [&](const config::UpstreamEndpointConfig& e)
                                                          -> Result<proxy::EntryRef, std::string> {
                           return std::make_shared<proxy::UpstreamEntry>(e.id, upstream);
                         })).value();
  std::atomic<int> ok{0};
  // All 1000 roads ask the same query text, so the printout sets upstream calls against coalesced
  // requests and cache hits.
  const double secs = run_concurrently(*runtime, state, kConcurrent,
                                       [](int i) { return request("what is rust", i); }, ok);
  std::printf("identical misses: %d concurrent -> %d upstream call(s), %llu coalesced, %llu cache hits, %d answered, %.1f ms\n",
              kConcurrent, upstream->calls.load(),
              static_cast<unsigned long long>(state.metrics->coalesced_requests.get()),
              static_cast<unsigned long long>(state.metrics->cache_hits.get()), ok.load(), secs * 1e3);
}

// The one body the loopback backend returns to every request, from the road and from libcurl
// alike.
constexpr const char* kAnswer = R"([{"id":"1","score":0.9,"content":"answer","metadata":null}])";

std::string body_for(int round, int i) {
  // Round and index make each body distinct: round 2 and index 7 give the query text "distinct
  // query 2-7".
  return R"({"query":"distinct query )" + std::to_string(round) + "-" + std::to_string(i) + R"(","top_k":null})";
}

double curl_round(CURLM* multi, const std::string& url, int round, int count, long slots) {
  return bench::curl_round(multi, url, count, [round](int i) { return body_for(round, i); }, slots, kMaxIdle);
}

void distinct_misses(int concurrent) {
  bench::LoopbackBackend backend(kAnswer);
  auto runtime = make_runtime(4);
  config::ProxyConfig cfg;
  cfg.upstreams.push_back(config::UpstreamEndpointConfig{.id = "default", .url = backend.url()});
  auto built = server::build_app_state(cfg, server::default_member_factory());
  if (!built.ok()) {
    std::printf("distinct misses: state build failed: %s\n", built.error().c_str());
    return;
  }
  const auto& state = built.value();
  // The first member's connection limit becomes libcurl's per-host limit, so both sides may open
  // the same number of connections.
  const long slots = static_cast<long>(state.pool->members()[0]->connection_pool.max_connections());
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, slots);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdle);
  constexpr int kRounds = 5;
  std::vector<double> road, direct;
  int answered = 0;
  {
    std::atomic<int> ok{0};  // warm-up: both sides open their connections first
    run_concurrently(*runtime, state, concurrent, [](int i) { return request("warm-up " + std::to_string(i), i); }, ok);
    curl_round(multi, backend.url("/query"), -1, concurrent, slots);
  }
  int road_conns = 0, curl_conns = 0;  // new connections the backend saw from each side
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ok{0};
    // Road and libcurl rounds run one after the other, so reading the accepted counter between
    // them splits the new connections between the two sides.
    const int before_road = backend.accepted.load();
    road.push_back(run_concurrently(*runtime, state, concurrent,
                                    [round](int i) {
                                      return request("distinct query " + std::to_string(round) + "-" +
                                                         std::to_string(i), i);
                                    },
                                    ok));
    answered += ok.load();
    const int before_curl = backend.accepted.load();
    road_conns += before_curl - before_road;
    // The offset of 100, like -1 in the warm-up, keeps libcurl's request bodies apart from those
    // of other rounds.
    direct.push_back(curl_round(multi, backend.url("/query"), round + 100, concurrent, slots));
    curl_conns += backend.accepted.load() - before_curl;
  }
  curl_multi_cleanup(multi);
  std::sort(road.begin(), road.end());
  std::sort(direct.begin(), direct.end());
  // Throughput uses the median of the five sorted rounds, index 2: 1000 requests answered in 0.4 s
  // give 2500 q/s.
  const double road_qps = concurrent / road[kRounds / 2];
  const double curl_qps = concurrent / direct[kRounds / 2];
  std::printf("distinct misses: %d concurrent x %d rounds, backend 1 ms, %ld slots: road %.0f q/s (%d/%d answered), "
              "libcurl %.0f q/s, ratio %.2f (goal >= 0.8: %s)\n",
              concurrent, kRounds, slots, road_qps, answered, concurrent * kRounds, curl_qps, road_qps / curl_qps,
              road_qps / curl_qps >= 0.8 ? "met" : "MISSED");
  // Connections are summed over all rounds, and the goal compares the sums. The per-round figure
  // divides each sum by five with integer division.
  std::printf("distinct misses: new connections per round: road %d, libcurl %d (goal: as few as libcurl: %s)\n",
              road_conns / kRounds, curl_conns / kRounds, road_conns <= curl_conns ? "met" : "MISSED");
}

void hit_road() {
  config::ProxyConfig cfg;
  cfg.upstreams.push_back(config::UpstreamEndpointConfig{.id = "slow", .url = "http://bench.invalid"});
  auto upstream = std::make_shared<SlowUpstream>();
  auto state = std::move(server::build_app_state(cfg, [&](const config::UpstreamEndpointConfig& e)
                                                          -> Result<proxy::EntryRef, std::string> {
                           return std::make_shared<proxy::UpstreamEntry>(e.id, upstream);
                         })).value();
  // A single worker runs every hit on one thread.
  auto runtime = make_runtime(1);
  constexpr int kIterations = 100000;
  std::vector<double> ns;
  ns.reserve(kIterations);
  runtime->block_on([](server::AppState s, std::vector<double>* out) -> awaitable<void> {
    // This first query misses and waits out the 20 ms upstream pause before any timing starts.
    co_await server::query_core::execute_query(request("warm key", 0), s, std::nullopt, false);
    for (int i = 0; i < kIterations; ++i) {
      const auto t0 = Clock::now();
      auto o = co_await server::query_core::execute_query(request("warm key", i), s, std::nullopt, false);
      out->push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      // Any answer that is not a 200 hit aborts the run, so the figures printed below only
      // describe hits.
      if (o.status != 200 || o.cache_status != proxy::CacheStatus::Hit) std::abort();
    }
  }(state, &ns));
  std::sort(ns.begin(), ns.end());
  // With 100000 sorted samples the median is index 50000 and p99 is index 99000.
  std::printf("hit road: %d hits, median %.0f ns, p99 %.0f ns\n", kIterations, ns[ns.size() / 2],
              ns[ns.size() * 99 / 100]);
}

}  // namespace

int main() {
  // libcurl's global setup must come before every multi handle the rounds create, and its cleanup
  // after the last one.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  identical_misses();
  distinct_misses(kConcurrent);
  // Slots plus the slot gate's queue: no request is turned away and retried after a backoff.
  distinct_misses(600);
  hit_road();
  curl_global_cleanup();
  return 0;
}
