// Cache-key building, warm cache probes and inserts that evict, the three costs every query pays.
// Compare items_per_second across thread counts for the probe's scaling.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "proxy/cache_key.h"
#include "proxy/server/cache_store.h"

namespace {

using quorvane::proxy::CacheKey;
using quorvane::proxy::QueryResponse;
using quorvane::server::CacheStore;

// Builds a query of exactly `bytes` bytes by repeating one unit. The ASCII unit holds a double
// space and a tab. The other holds multi-byte UTF-8 letters, a double space and U+00A0.
std::string query_text(std::size_t bytes, bool ascii) {
  const std::string unit = ascii ? "Vector Search  Engines\t" : "Straße ΟΔΟΣ  Ünïcode\u00A0";
  std::string q;
  while (q.size() < bytes) q += unit;
  // The loop overshoots by up to one unit: for 64 bytes and the 23-byte ASCII unit it builds 69
  // bytes and cuts back to 64.
  q.resize(bytes);
  if (!ascii)
    while (!q.empty() && (static_cast<unsigned char>(q.back()) & 0xC0) == 0x80) q.pop_back();
  return q;
}

// range(0) is the query length in bytes and range(1) picks the ASCII text (1) or the non-ASCII one
// (0); the context name stays fixed.
void BM_KeyBuild(benchmark::State& state) {
  const std::string q = query_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto key = CacheKey::from_query("docs", q);
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(state.range(1) ? "ascii" : "non-ascii");
}
BENCHMARK(BM_KeyBuild)->Args({64, 1})->Args({1024, 1})->Args({64, 0})->Args({1024, 0});

// A key without its label, as a lookup builds it, for a context name without a ':' and with one.
void BM_KeyOfQuery(benchmark::State& state) {
  const std::string q = query_text(64, true);
  // Only range(0) changes the context; the query is the same 64 ASCII bytes in both cases.
  const char* const context = state.range(0) != 0 ? "tenant:42" : "research";
  for (auto _ : state) {
    auto key = CacheKey::of_query(context, q);
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(state.range(0) != 0 ? "context with a colon" : "plain context");
}
BENCHMARK(BM_KeyOfQuery)->Arg(0)->Arg(1);

// The parts of a key: normalisation alone and the digest alone.
void BM_Normalize(benchmark::State& state) {
  const std::string q = "ctx:docs:" + query_text(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::proxy::cache::normalize_query(q));
}
BENCHMARK(BM_Normalize)->Args({64, 1})->Args({64, 0});

void BM_Digest(benchmark::State& state) {
  // One repeated letter is passed as already normalised, so only the digest over 64 or 1024 bytes
  // is timed.
  const std::string q(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(CacheKey::of_normalized(q));
}
BENCHMARK(BM_Digest)->Arg(64)->Arg(1024);

// Control for the scaling figures: work that shares nothing, so its ratio across thread counts
// is what the machine can give at the moment of measuring.
void BM_ParallelControl(benchmark::State& state) {
  const std::string q(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(CacheKey::of_normalized(q));
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime makes items_per_second follow wall time, which the comparison across 1, 4 and 8
// threads needs.
BENCHMARK(BM_ParallelControl)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

QueryResponse small_response() {
  QueryResponse r;
  r.results.push_back({"doc-1", 0.9f, "a short content of one hit", std::nullopt, std::nullopt});
  r.results.push_back({"doc-2", 0.8f, "another short content", std::nullopt, std::nullopt});
  return r;
}

constexpr std::size_t kWarmEntries = 10000;

struct WarmStore {
  WarmStore() : store(quorvane::server::CacheSettings{}) {
    for (std::size_t i = 0; i < kWarmEntries; ++i) {
      auto [key, text] = CacheKey::from_query("docs", "query " + std::to_string(i));
      keys.push_back(key);
      store.insert(key, std::move(text), small_response(), "proxy-1", "docs");
    }
  }
  CacheStore store;
  std::vector<CacheKey> keys;
};

WarmStore& warm() {
  // A function-local static is built once, on the first call, and concurrent first callers wait
  // for it; every warm benchmark and thread then shares one store, built before any timed loop.
  static WarmStore w;
  return w;
}

void BM_WarmProbe(benchmark::State& state) {
  WarmStore& w = warm();
  // Threads start 7919 keys apart and step by 104729, which is 4729 modulo 10000. 4729 shares no
  // factor with 10000, so each thread visits every key before repeating: thread 1 reads index
  // 7919, then 2648.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const CacheKey& k = w.keys[i % kWarmEntries];
    auto entry = w.store.get(k);
    auto fresh = w.store.freshness(k);
    benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(fresh);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmProbe)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same answer in one lookup.
void BM_WarmCombinedProbe(benchmark::State& state) {
  WarmStore& w = warm();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto p = w.store.probe(w.keys[i % kWarmEntries]);
    benchmark::DoNotOptimize(p);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmCombinedProbe)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The probe without taking a reference: shows what the shared reference count costs across cores.
void BM_WarmFreshnessOnly(benchmark::State& state) {
  WarmStore& w = warm();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.store.freshness(w.keys[i % kWarmEntries]));
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmFreshnessOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_InsertAtCapacity(benchmark::State& state) {
  quorvane::server::CacheSettings s;
  // Capacity equals the number of keys filled in below, so the store is full before timing starts.
  s.capacity = kWarmEntries;
  CacheStore store(s);
  std::vector<std::pair<CacheKey, std::string>> keys;
  // Four times the capacity in keys, built before timing. Cycling through them means a key comes
  // round again only after 39999 other inserts.
  for (std::size_t i = 0; i < 4 * kWarmEntries; ++i) keys.push_back(CacheKey::from_query("docs", "q " + std::to_string(i)));
  for (std::size_t i = 0; i < kWarmEntries; ++i) store.insert(keys[i].first, keys[i].second, small_response(), "p", "docs");
  const QueryResponse response = small_response();
  std::size_t next = kWarmEntries;
  for (auto _ : state) {
    const auto& [key, text] = keys[next];
    store.insert(key, text, response, "proxy-1", "docs");
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  // The entry count after the run, to set beside the capacity of 10000.
  state.counters["entries"] = static_cast<double>(store.len());
}
BENCHMARK(BM_InsertAtCapacity);

}  // namespace

BENCHMARK_MAIN();
