// How well the cache store's eviction keeps what is asked again, against a plain LRU of the same
// entry capacity, over one run of each key stream:
//   1. Zipf-distributed streams over a universe of keys (skews 0.6 .. 1.2), with room for 1 % and
//      10 % of the universe;
//   2. burst streams, as agents ask: each key drawn (Zipf, skew 0.8) is asked 20 times in a row.
// A request is a get(); a get that finds nothing is a miss, and the answer is then inserted, as
// the engine does. Hit ratios count the requests after a warm-up of a fifth of the stream; the
// figure to read is store / LRU (above 1: the store keeps more of what is asked). For the burst
// streams, "first asks" is the hit ratio of the bursts' first requests alone (what the cache kept
// from one burst of a key to its next), and "twice+" the share of bursts whose key reached the
// backend more than once: the first ask of a burst may miss, a later one should not.
// The store is entry-limited (no memory budget) and its clock never moves, so only the eviction
// queues decide what stays. Usage: eviction_bench [requests] [universe]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "proxy/server/cache_store.h"
#include "store_keys.h"

namespace {

using namespace quorvane;
using server::CacheKey;
using server::CacheStore;

using bench::key_of;
using bench::tiny;

// Ranks 0 .. n-1 drawn with weight 1 / (rank + 1)^s.
class Zipf {
 public:
  Zipf(std::uint64_t n, double s) : cdf_(n) {
    double sum = 0;
    for (std::uint64_t i = 0; i < n; ++i) cdf_[i] = sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
    for (double& c : cdf_) c /= sum;
  }
  std::uint64_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it - cdf_.begin()), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

// A stream of key numbers: Zipf draws over the universe, each asked `burst` times in a row. The
// ranks are shuffled over the key numbers, so that a key's popularity says nothing of its digest.
std::vector<std::uint64_t> stream_of(std::uint64_t requests, std::uint64_t universe, double s, int burst,
                                     std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> id(universe);
  for (std::uint64_t i = 0; i < universe; ++i) id[i] = i;
  std::shuffle(id.begin(), id.end(), rng);
  const Zipf zipf(universe, s);
  std::vector<std::uint64_t> out;
  out.reserve(requests);
  while (out.size() < requests) {
    const std::uint64_t k = id[zipf(rng)];
    for (int i = 0; i < burst && out.size() < requests; ++i) out.push_back(k);
  }
  return out;
}

class Lru {
 public:
  explicit Lru(std::uint64_t capacity) : capacity_(capacity) {}
  bool get(std::uint64_t k) {
    auto it = at_.find(k);
    if (it == at_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    return true;
  }
  void insert(std::uint64_t k) {
    order_.push_front(k);
    at_[k] = order_.begin();
    if (order_.size() > capacity_) {
      at_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::uint64_t capacity_;
  std::list<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> at_;
};

struct Outcome {
  double hit_ratio = 0;
  double first = 0;  // hit ratio of the first asks of bursts: what the cache kept between them
  double twice = 0;  // share of bursts with more than one miss
};

// `ask(k)` answers whether the request found its key, inserting it when it did not.
template <class Ask>
Outcome replay(const std::vector<std::uint64_t>& stream, int burst, Ask&& ask) {
  const std::size_t warm = stream.size() / 5 / static_cast<std::size_t>(burst) * static_cast<std::size_t>(burst);
  std::uint64_t hits = 0, counted = 0, bursts = 0, first_hits = 0, twice = 0;
  int misses_in_burst = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const bool hit = ask(stream[i]);
    if (i < warm) continue;
    ++counted;
    hits += hit;
    if (burst > 1) {
      const bool first = (i % static_cast<std::size_t>(burst)) == 0;
      if (first) {
        misses_in_burst = 0;
        first_hits += hit;
      }
      misses_in_burst += !hit;
      if ((i + 1) % static_cast<std::size_t>(burst) == 0) {
        ++bursts;
        twice += misses_in_burst > 1;
      }
    }
  }
  Outcome o;
  o.hit_ratio = counted ? static_cast<double>(hits) / static_cast<double>(counted) : 0;
  o.first = bursts ? static_cast<double>(first_hits) / static_cast<double>(bursts) : 0;
  o.twice = bursts ? static_cast<double>(twice) / static_cast<double>(bursts) : 0;
  return o;
}

void row(const char* name, double s, std::uint64_t universe, std::uint64_t capacity, std::uint64_t requests, int burst,
         const std::vector<CacheKey>& keys) {
  const auto stream = stream_of(requests, universe, s, burst, 7);
  server::CacheSettings settings;
  settings.capacity = capacity;
  settings.memory_budget = 0;
  CacheStore store(settings, nullptr, std::make_shared<ManualClock>());
  const proxy::QueryResponse answer = tiny();
  const Outcome ours = replay(stream, burst, [&](std::uint64_t k) {
    if (store.get(keys[k]) != nullptr) return true;
    store.insert(keys[k], "k", answer, "o", "t");
    return false;
  });
  Lru lru(capacity);
  const Outcome plain = replay(stream, burst, [&](std::uint64_t k) {
    if (lru.get(k)) return true;
    lru.insert(k);
    return false;
  });
  const double share = 100.0 * static_cast<double>(capacity) / static_cast<double>(universe);
  std::printf("%-8s s=%.1f  cache %6llu (%4.1f%%)  store %6.4f  LRU %6.4f  store/LRU %6.3f", name, s,
              static_cast<unsigned long long>(capacity), share, ours.hit_ratio, plain.hit_ratio,
              ours.hit_ratio / plain.hit_ratio);
  if (burst > 1)
    std::printf("\n%-8s first asks: store %6.4f  LRU %6.4f  store/LRU %6.3f;  twice+: store %5.1f%%  LRU %5.1f%%", "",
                ours.first, plain.first, ours.first / plain.first, 100 * ours.twice, 100 * plain.twice);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t universe = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  std::vector<CacheKey> keys(universe);
  for (std::uint64_t i = 0; i < universe; ++i) keys[i] = key_of(i);
  std::printf("== %llu requests over %llu keys; hit ratios after a warm-up of a fifth\n",
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(universe));
  for (const double share : {0.01, 0.10}) {
    const auto capacity = static_cast<std::uint64_t>(static_cast<double>(universe) * share);
    for (const double s : {0.6, 0.8, 1.0, 1.2}) row("zipf", s, universe, capacity, requests, 1, keys);
    row("burst20", 0.8, universe, capacity, requests, 20, keys);
  }
  return 0;
}
