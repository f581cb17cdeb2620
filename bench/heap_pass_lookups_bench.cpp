// How long a lookup of the cache may wait while heap passes run beside it, as figures of one run.
// A store of `entries` one-result entries of ~300 B, two in three removed (the holes spread over
// every slab), is packed by passes on one thread while four threads look keys up as fast as they
// can, and two insert and remove keys (so that a writer waits on a shard now and then, and the
// readers behind it); each lookup is timed. The same load (the new holes made between passes
// included) runs first with no pass beside it.
// Prints the slowest lookup and the 99.99th percentile of both runs, and what the passes did.
// Usage: heap_pass_lookups_bench [entries]  (default 200,000)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "proxy/server/cache_store.h"

namespace {

using namespace quorvane;
using server::CacheStore;
using Steady = std::chrono::steady_clock;

proxy::CacheKey key_of(std::uint64_t n) {
  proxy::CacheKey k;
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 32; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    k.bytes[i] = static_cast<std::uint8_t>(x >> 56);
  }
  return k;
}

proxy::QueryResponse answer(std::uint64_t n) {
  proxy::QueryResponse r;
  r.results.push_back({"r0", 0.5f, std::string(300, static_cast<char>('a' + n % 26)), std::nullopt, std::nullopt});
  return r;
}

void put(CacheStore& store, std::uint64_t n) {
  store.insert(key_of(n), "ctx:t:how does vector search work #" + std::to_string(n), answer(n), "proxy-1", "t");
}

// Fills the store, then takes two in three keys out: every slab keeps a third of its blocks.
void fragment(CacheStore& store, std::uint64_t from, std::uint64_t count) {
  for (std::uint64_t n = from; n < from + count; ++n) put(store, n);
  for (std::uint64_t n = from; n < from + count; ++n)
    if (n % 3 != 0) store.remove(key_of(n));
}

struct Figures {
  double slowest_us = 0, p9999_us = 0;
  std::size_t lookups = 0;
};

// Readers look keys up for `seconds` while the calling thread runs `beside` (or waits).
template <class Beside>
Figures run(CacheStore& store, std::uint64_t entries, bool writers, double seconds, Beside beside) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t n = static_cast<std::uint64_t>(t) * 7'919;
      auto& mine = times[t];
      mine.reserve(8'000'000);
      while (!stop.load(std::memory_order_relaxed)) {
        n = (n + 3 * 7'919) % entries;
        const auto t0 = Steady::now();
        auto e = store.get(key_of(n - n % 3));
        mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
      }
    });
  }
  for (int t = 0; writers && t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t n = 50'000'000 + static_cast<std::uint64_t>(t) * 10'000'000;
      while (!stop.load(std::memory_order_relaxed)) {
        put(store, n);
        store.remove(key_of(n));
        ++n;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  beside();
  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.lookups = all.size();
  if (!all.empty()) {
    f.slowest_us = all.back();
    f.p9999_us = all[static_cast<std::size_t>(0.9999 * static_cast<double>(all.size() - 1))];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600'000;
  server::CacheSettings s;
  s.capacity = 100'000'000;
  s.memory_budget = 0;
  CacheStore store(s, nullptr, system_clock());
  fragment(store, 0, entries);
  std::printf("heap pass lookups bench: %llu entries (a third kept), 4 readers\n",
              static_cast<unsigned long long>(entries));
  for (const bool writers : {false, true}) {
    // Readers alone (and writers), then the same while one pass empties the slabs.
    const Figures quiet = run(store, entries, writers, 4.0, [] {});
    const std::uint64_t moved = store.entries_moved();
    std::uint64_t passes = 0;
    const Figures busy = run(store, entries, writers, 4.0, [&] {
      for (const auto end = Steady::now() + std::chrono::seconds(3); Steady::now() < end;) {
        if (store.pack_heap().moved == 0) break;
        ++passes;
      }
    });
    std::printf("  %s: without passes %zu lookups, p99.99 %.1f us, slowest %.1f us; with %llu passes (%llu entries "
                "moved) %zu lookups, p99.99 %.1f us, slowest %.1f us\n",
                writers ? "with 2 writers" : "readers alone", quiet.lookups, quiet.p9999_us, quiet.slowest_us,
                static_cast<unsigned long long>(passes), static_cast<unsigned long long>(store.entries_moved() - moved),
                busy.lookups, busy.p9999_us, busy.slowest_us);
    if (!writers) fragment(store, 10'000'000, entries);  // holes again for the second pair of runs
  }
  return 0;
}
