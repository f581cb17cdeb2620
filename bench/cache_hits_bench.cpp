// What one fresh hit costs the cache store: get_if_fresh over hot sets of 100, 9,000 and 20,000
// entries (agent-like one-result answers among 200,000), keys asked in a shuffled order, as
// nanoseconds per lookup (best of five rounds), and the ratio of each set to the 100.
// Usage: cache_hits_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "proxy/server/cache_store.h"

namespace {

using namespace quorvane;
using Steady = std::chrono::steady_clock;

proxy::CacheKey key_of(std::uint64_t n) {
  return proxy::CacheKey::of_query("global", "how does vector search work with BM25 [" + std::to_string(n) + "]");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  server::CacheSettings s;
  s.capacity = 1'000'000;
  auto clock = system_clock();
  server::CacheStore store(s, nullptr, clock);
  constexpr std::uint64_t kEntries = 200'000;
  for (std::uint64_t n = 0; n < kEntries; ++n) {
    proxy::QueryResponse r;
    r.results.push_back({"doc-" + std::to_string(n), 0.5f, "content of the answer " + std::string(150, 'x'),
                         std::nullopt, std::nullopt});
    store.insert(key_of(n), "ctx:global:how does vector search work with BM25 [" + std::to_string(n) + "]", r,
                 "proxy-1", "global");
  }
  std::mt19937_64 rng(3);
  double base = 0;
  for (const std::uint64_t hot : {100u, 9'000u, 20'000u}) {
    std::vector<proxy::CacheKey> keys;
    for (std::uint64_t i = 0; i < hot; ++i) keys.push_back(key_of((i * 7'919) % kEntries));
    std::vector<proxy::CacheKey> order;
    while (order.size() < 400'000) {
      std::shuffle(keys.begin(), keys.end(), rng);
      order.insert(order.end(), keys.begin(), keys.end());
    }
    double best = 1e18;
    std::size_t found = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Steady::now();
      for (const auto& k : order) found += store.get_if_fresh(k, *clock, clock->now()) != nullptr;
      best = std::min(best, std::chrono::duration<double, std::nano>(Steady::now() - t0).count() /
                                static_cast<double>(order.size()));
    }
    if (hot == 100) base = best;
    std::printf("hot %6llu: %6.1f ns per fresh hit  x%.2f  (%zu found)\n", static_cast<unsigned long long>(hot), best,
                best / base, found);
  }
  return 0;
}
