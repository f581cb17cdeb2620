// Throughput of the table-driven wire codec on typical replies: a ten-hit QueryResponse and a
// DistillEntry carrying a 768-float embedding.
#include <benchmark/benchmark.h>

#include "sdk/client/observability_messages.h"
#include "sdk/client/search_messages.h"
#include "sdk/client/wire.h"

namespace {

using namespace quorvane::sdk;

std::string query_reply() {
  QueryResponse r;
  for (int i = 0; i < 10; ++i) {
    r.results.push_back(SearchResult{"doc-" + std::to_string(i), 0.5f + i, std::string(200, 'c'),
                                     R"({"source":"bench","rank":)" + std::to_string(i) + "}", "primary"});
  }
  r.cache_status = 1;
  r.took_ms = 12;
  r.generated_at = 1765700000000;
  return wire::encode(r);
}

std::string distill_entry() {
  DistillEntry e{"what is a cache", "global", "primary", 1765700000000, 3, std::string(2000, 'j'),
                 std::string(64, 'a'), std::vector<float>(768, 0.125f)};
  return wire::encode(e);
}

void BM_DecodeQueryResponse(benchmark::State& state) {
  const std::string bytes = query_reply();
  for (auto _ : state) {
    auto r = wire::decode<QueryResponse>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeQueryResponse);

void BM_DecodeDistillEntry(benchmark::State& state) {
  const std::string bytes = distill_entry();
  for (auto _ : state) {
    auto r = wire::decode<DistillEntry>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeDistillEntry);

void BM_EncodeQueryRequest(benchmark::State& state) {
  const QueryRequest req{"how do vector databases rank results", 10};
  for (auto _ : state) {
    auto bytes = wire::encode(req);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeQueryRequest);

}  // namespace

BENCHMARK_MAIN();
