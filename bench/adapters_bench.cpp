// Figures of the search-backend adapters: decoding and converting a 10-hit and a 100-hit answer
// of each backend (MB/s of answer body), and distinct misses against a loopback stand-in of each
// backend, through the query road (vector-only backends: through their vector search), as a
// ratio to libcurl sending the same requests straight to the same stand-in.
#include <curl/curl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/answer_text.h"
#include "bench/loopback.h"
#include "common/runtime/runtime.h"
#include "proxy/adapter_factory.h"
#include "proxy/elasticsearch.h"
#include "proxy/meilisearch.h"
#include "proxy/milvus.h"
#include "proxy/pinecone.h"
#include "proxy/qdrant.h"
#include "proxy/server/app_state.h"
#include "proxy/server/query_core.h"

namespace {

using namespace quorvane;
using bench::join;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Answers as the backends send them.

std::string content(int i) {
  std::string c = "Document " + std::to_string(i) + " explains how the borrow checker tracks lifetimes";
  while (c.size() < 320) c += ", with examples of moves, shared and mutable borrows \\u00e9t\\\"quoted\\\"";
  return c;
}

std::string fields(int i) {
  // Yields object members without braces, so each answer can place them inside its own object. The
  // page value is i % 50, so it stays between 0 and 49.
  return R"("title":"Title of document )" + std::to_string(i) + R"(","url":"https://docs.example/)" + std::to_string(i) +
         R"(","lang":"en","page":)" + std::to_string(i % 50) + R"(,"tags":["rust","memory"])";
}

std::string es_answer(int n) {
  return R"({"took":4,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},"hits":{"total":{"value":)" +
         std::to_string(n) + R"(,"relation":"eq"},"max_score":12.5,"hits":[)" + join(n, [](int i) {
           // std::to_string prints six decimals, so hit 3 gets "_score":12.200000. Scores fall by
           // 0.1 per hit.
           return R"({"_index":"docs","_id":"doc-)" + std::to_string(i) + R"(","_score":)" + std::to_string(12.5 - i * 0.1) +
                  R"(,"_source":{"content":")" + content(i) + R"(",)" + fields(i) + "}}";
         }) +
         "]}}";
}

std::string meili_answer(int n) {
  return R"({"hits":[)" + join(n, [](int i) {
           // The score text is "0." followed by 900 - i. Hit 0 gives 0.900 and hit 99 gives 0.801,
           // so scores fall for every n used here (10 and 100).
           return R"({"id":)" + std::to_string(i) + R"(,"content":")" + content(i) + R"(",)" + fields(i) +
                  R"(,"_rankingScore":0.)" + std::to_string(900 - i) + "}";
         }) +
         R"(],"query":"borrow checker","processingTimeMs":1,"limit":20,"offset":0,"estimatedTotalHits":)" +
         std::to_string(n) + "}";
}

std::string qdrant_answer(int n) {
  return R"({"result":[)" + join(n, [](int i) {
           return R"({"id":)" + std::to_string(i) + R"(,"version":3,"score":0.)" + std::to_string(900 - i) +
                  R"(,"payload":{"content":")" + content(i) + R"(",)" + fields(i) + "}}";
         }) +
         R"(],"status":"ok","time":0.0012})";
}

std::string milvus_answer(int n) {
  return R"({"code":0,"cost":0,"data":[)" + join(n, [](int i) {
           // The distance text is "0." followed by 100 + i. Hit 0 gives 0.100 and hit 99 gives
           // 0.199, so distances rise with rank.
           return R"({"id":)" + std::to_string(i) + R"(,"distance":0.)" + std::to_string(100 + i) + R"(,"content":")" +
                  content(i) + R"(","entity":{)" + fields(i) + "}}";
         }) +
         "]}";
}

std::string pinecone_answer(int n) {
  return R"({"results":[],"matches":[)" + join(n, [](int i) {
           return R"({"id":"doc-)" + std::to_string(i) + R"(","score":0.)" + std::to_string(900 - i) +
                  R"(,"values":[],"metadata":{"text":")" + content(i) + R"(",)" + fields(i) + "}}";
         }) +
         R"(],"namespace":"","usage":{"readUnits":5}})";
}

// One row per backend. The word is also the upstream_type given to the config and the key for the
// request bodies and paths. The function pointers are the answer builder and the adapter's static
// decode. vector_only makes round trips call search_vector instead of the query road.
struct Kind {
  const char* word;
  std::string (*answer)(int);
  proxy::HitsOutcome (*decode)(std::string_view);
  bool vector_only;
};

const Kind kKinds[] = {
    {"elasticsearch", &es_answer, &proxy::ElasticsearchAdapter::decode, false},
    {"meilisearch", &meili_answer, &proxy::MeilisearchAdapter::decode, false},
    {"qdrant", &qdrant_answer, &proxy::QdrantAdapter::decode, false},
    {"milvus", &milvus_answer, &proxy::MilvusAdapter::decode, true},
    {"pinecone", &pinecone_answer, &proxy::PineconeAdapter::decode, true},
};

// Decodes once before timing. A failed decode or a wrong hit count prints a line and skips the
// timing, so no figure is printed for a decode that does not work.
void decoding(const Kind& k, int hits) {
  const std::string body = k.answer(hits);
  auto check = k.decode(body);
  if (!check.ok() || check->size() != static_cast<std::size_t>(hits)) {
    std::printf("%s: the %d-hit answer does not decode\n", k.word, hits);
    return;
  }
  std::size_t iterations = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  // Reads the clock only between batches of 20 decodes and stops once 0.3 s have passed. secs is
  // measured from t0, so the last batch's overrun is included in the time.
  while (secs < 0.3) {
    for (int r = 0; r < 20; ++r) {
      auto out = k.decode(body);
      // Only successful decodes are counted, but failed ones still use time, which lowers the
      // figure.
      iterations += out.ok() ? 1 : 0;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // For example, a 40,000-byte answer decoded 30,000 times in 0.3 s gives 40,000 × 30,000 / 0.3 /
  // 1e6 = 4,000 MB/s.
  const double mbps = static_cast<double>(body.size()) * static_cast<double>(iterations) / secs / 1e6;
  std::printf("decode %-13s %3d hits: %7zu bytes, %7.1f us per answer, %6.0f MB/s (goal 200)\n", k.word, hits,
              body.size(), secs / static_cast<double>(iterations) * 1e6, mbps);
}

// ---------------------------------------------------------------------------------------------
// Round trips.

constexpr long kMaxIdle = 32;  // the idle connections the adapters' clients keep

proxy::ProxyRequest request(std::string q, int n) {
  proxy::ProxyRequest r;
  r.query = std::move(q);
  r.context = "global";
  // The id carries n, so the calls of one round have distinct request ids.
  r.request_id = "bench-" + std::to_string(n);
  r.source = "bench";
  return r;
}

// `count` calls at once on the runtime; the wall time until all have answered.
double run_concurrently(rt::Runtime& runtime, int count, const std::function<awaitable<bool>(int)>& call,
                        std::atomic<int>& ok) {
  // Each spawned coroutine counts the latch down once. done and ok live on this stack until
  // done.wait returns, so the pointers handed to the coroutines stay valid.
  std::latch done(count);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The wrapper takes the awaitable by value and only pointers to shared state. call(i) runs on
    // this thread, and the awaited work runs on the runtime's workers.
    runtime.spawn([](awaitable<bool> c, std::latch* d, std::atomic<int>* good) -> awaitable<void> {
      if (co_await std::move(c)) good->fetch_add(1);
      d->count_down();
    }(call(i), &done, &ok));
  }
  done.wait();
  // Wall time from before the first spawn until the last call has answered, so spawning is
  // included.
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void round_trips(const Kind& k, int concurrent) {
  bench::LoopbackBackend stand_in(k.answer(10));
  rt::RuntimeOptions o;
  o.worker_threads = 4;
  auto runtime = std::move(rt::Runtime::create(o)).value();
  config::ProxyConfig cfg;
  cfg.upstreams.push_back(config::UpstreamEndpointConfig{.id = "b", .url = stand_in.url(), .upstream_type = k.word});
  auto built = server::build_app_state(cfg, server::default_member_factory());
  if (!built.ok()) {
    std::printf("%s round trips: state build failed: %s\n", k.word, built.error().c_str());
    return;
  }
  const auto& state = built.value();
  auto adapter = state.pool->members()[0]->adapter;
  // The libcurl side may open as many connections as the adapter's pool allows, which keeps the
  // comparison even.
  const long slots = static_cast<long>(state.pool->members()[0]->connection_pool.max_connections());
  // Eight values of 0.25, matching the vector spelled out in the Milvus and Pinecone bodies below.
  const std::vector<float> vec(8, 0.25f);

  // Text backends go through the whole road; the vector-only ones through their vector search,
  // the only way a request of theirs goes out.
  auto call = [&](int round) {
    return [&, round](int i) -> awaitable<bool> {
      // The text differs per round and per call, so every call is a miss and nothing is answered
      // from earlier results.
      auto q = request("distinct query " + std::to_string(round) + "-" + std::to_string(i), i);
      if (k.vector_only) {
        auto r = co_await adapter->search_vector(q, vec);
        co_return r.ok();
      }
      auto out = co_await server::query_core::execute_query(std::move(q), state, std::nullopt, false);
      // Only an HTTP 200 from the query road counts as answered.
      co_return out.status == 200;
    };
  };
  // What the adapter sends, for the libcurl side.
  auto bodies = [&](int round) {
    // Builds the same bodies the adapters send, using the same query texts as the road side. Text
    // backends carry the query, and vector-only ones carry the fixed vector.
    return [&k, round](int i) -> std::string {
      const std::string q = "distinct query " + std::to_string(round) + "-" + std::to_string(i);
      const std::string word = k.word;
      if (word == "elasticsearch") {
        return R"({"query":{"multi_match":{"fields":["content"],"query":")" + q + R"(","type":"best_fields"}},"size":10})";
      }
      if (word == "meilisearch") return R"({"limit":10,"q":")" + q + R"(","showRankingScore":true})";
      if (word == "qdrant") return R"({"query":")" + q + R"(","limit":10,"with_payload":true,"with_vector":false})";
      if (word == "milvus") {
        return R"({"collectionName":"default","data":[[0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25]],"limit":10,"outputFields":["content"],"annsField":"vector"})";
      }
      return R"({"vector":[0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25],"topK":10,"includeMetadata":true})";
    };
  };
  const std::string word = k.word;
  const std::string path = word == "elasticsearch" ? "/documents/_search"
                           : word == "meilisearch" ? "/indexes/documents/search"
                           : word == "qdrant"      ? "/collections/default/points/search"
                           : word == "milvus"      ? "/v2/vectordb/entities/search"
                                                   : "/query";
  CURLM* multi = curl_multi_init();
  // Caps connections per host at the adapter's pool size and keeps at most kMaxIdle (32) cached
  // connections, as the adapters' clients do.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, slots);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdle);
  {
    std::atomic<int> ok{0};  // warm-up: both sides open their connections first
    // Round -1 is a warm-up whose times and counts are thrown away.
    run_concurrently(*runtime, concurrent, call(-1), ok);
    bench::curl_round(multi, stand_in.url(path), concurrent, bodies(-1), slots, kMaxIdle);
  }
  constexpr int kRounds = 5;
  std::vector<double> road, direct;
  int answered = 0;
  int road_conns = 0, curl_conns = 0;  // new connections the stand-in saw from each side
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ok{0};
    // stand_in.accepted counts new connections. The differences taken before and after each side's
    // run show how many each side opened in that round.
    const int before_road = stand_in.accepted.load();
    road.push_back(run_concurrently(*runtime, concurrent, call(round), ok));
    answered += ok.load();
    const int before_curl = stand_in.accepted.load();
    road_conns += before_curl - before_road;
    // round + 100 gives libcurl its own texts. Round 2, for example, sends "distinct query 102-i".
    direct.push_back(bench::curl_round(multi, stand_in.url(path), concurrent, bodies(round + 100), slots, kMaxIdle));
    curl_conns += stand_in.accepted.load() - before_curl;
  }
  curl_multi_cleanup(multi);
  std::sort(road.begin(), road.end());
  std::sort(direct.begin(), direct.end());
  // After sorting, index kRounds / 2 = 2 is the median of five rounds. For example, 100 calls in a
  // median of 0.05 s gives 2,000 q/s.
  const double road_qps = concurrent / road[kRounds / 2];
  const double curl_qps = concurrent / direct[kRounds / 2];
  // Connections per round use integer division, so 7 connections over 5 rounds print as 1.
  std::printf("round trip %-13s %d concurrent x %d rounds, %s: %.0f q/s (%d/%d answered), libcurl %.0f q/s, "
              "ratio %.2f (goal 0.8); new connections per round %d and %d\n",
              k.word, concurrent, kRounds, k.vector_only ? "vector search" : "road", road_qps, answered,
              concurrent * kRounds, curl_qps, road_qps / curl_qps, road_conns / kRounds, curl_conns / kRounds);
}

}  // namespace

// With "decode" or "trip" only that half runs.
int main(int argc, char** argv) {
  // "decode" runs only the decoding figures, "trip" only the round trips, and anything else runs
  // both.
  const std::string only = argc > 1 ? argv[1] : "";
  // libcurl is initialised once, before any curl handle is made, and cleaned up after the last
  // round trip.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (only != "trip") {
    for (const auto& k : kKinds) {
      decoding(k, 10);
      decoding(k, 100);
    }
  }
  if (only != "decode") {
    // Every backend is measured with 100 calls in flight at once.
    for (const auto& k : kKinds) round_trips(k, 100);
  }
  curl_global_cleanup();
  return 0;
}
