// The ghost queue against a plain queue of keys with a set as its index, which is what it stands
// for: same length, same membership after every step, whatever mix of copies and returns.
#include "proxy/server/ghost_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

namespace quorvane::server {
namespace {

using proxy::CacheKey;

// Distinct uniform keys, as digests are.
CacheKey key_of(std::uint64_t n) {
  CacheKey k;
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (int w = 0; w < 4; ++w) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) k.bytes[8 * w + i] = static_cast<std::uint8_t>(z >> (8 * i));
  }
  return k;
}

// The queue as a queue of whole keys: the behaviour to keep.
struct Model {
  explicit Model(std::uint64_t cap) : capacity(std::max<std::uint64_t>(cap, 1)) {}
  std::uint64_t capacity;
  std::deque<std::uint64_t> queue;
  std::set<std::uint64_t> index;

  bool take(std::uint64_t k) {
    if (index.erase(k) == 0) return false;
    queue.erase(std::remove(queue.begin(), queue.end(), k), queue.end());
    return true;
  }
  void remember(std::uint64_t k) {
    while (queue.size() >= capacity) {
      index.erase(queue.front());
      queue.pop_front();
    }
    queue.push_back(k);
    index.insert(k);
  }
};

void expect_same(const GhostQueue& g, const Model& m, std::uint64_t universe, const std::string& where) {
  ASSERT_EQ(g.size(), m.queue.size()) << where;
  for (std::uint64_t k = 0; k < universe; ++k)
    ASSERT_EQ(g.contains(key_of(k)), m.index.count(k) > 0) << where << " key " << k;
}

TEST(GhostQueue, BehavesAsAQueueOfKeysWithAnIndex) {
  struct Case {
    std::uint64_t capacity, universe;
    int steps;
    int take_percent;
  };
  // Few keys against a large capacity pile up copies of one key (past what a table slot counts
  // inline); many keys against a small capacity keep the front popping; returns leave forgotten
  // copies that the ring must drop or compact away in order.
  const Case cases[] = {{1, 4, 2000, 30},      {3, 10, 4000, 30},     {50, 20, 20000, 10},
                        {500, 12, 20000, 3},   {64, 1000, 20000, 50}, {1000, 3000, 60000, 45},
                        {200, 400, 40000, 80}, {0, 5, 1000, 20}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.capacity * 7919 + c.universe);
    GhostQueue g(c.capacity);
    Model m(c.capacity);
    for (int step = 0; step < c.steps; ++step) {
      const std::uint64_t k = rng() % c.universe;
      const int roll = static_cast<int>(rng() % 100);
      if (roll < c.take_percent) {
        ASSERT_EQ(g.take(key_of(k)), m.take(k)) << "capacity " << c.capacity << " step " << step;
      } else if (roll == 99 && rng() % 50 == 0) {
        g.clear();
        m.queue.clear();
        m.index.clear();
      } else {
        g.remember(key_of(k));
        m.remember(k);
      }
      if (step % 97 == 0 || step + 1 == c.steps)
        expect_same(g, m, c.universe, "capacity " + std::to_string(c.capacity) + " step " + std::to_string(step));
    }
  }
}

TEST(GhostQueue, ACopyPoppedFromTheFrontTakesTheKeyOutOfTheIndex) {
  // Two copies of a key: when the older one leaves the front, the key is no longer remembered,
  // though its younger copy still stands in the queue and counts in its length.
  GhostQueue g(3);
  g.remember(key_of(1));
  g.remember(key_of(1));
  g.remember(key_of(2));
  EXPECT_EQ(g.size(), 3u);
  g.remember(key_of(3));  // pops the older copy of 1
  EXPECT_FALSE(g.contains(key_of(1)));
  EXPECT_EQ(g.size(), 3u);
  EXPECT_FALSE(g.take(key_of(1)));
  g.remember(key_of(4));  // pops the younger copy of 1
  EXPECT_TRUE(g.contains(key_of(2)));
  g.remember(key_of(5));  // pops 2
  EXPECT_FALSE(g.contains(key_of(2)));
  for (int k = 3; k <= 5; ++k) EXPECT_TRUE(g.contains(key_of(k))) << k;
}

TEST(GhostQueue, TakingARememberedKeyVisitsNoSlotOfTheQueue) {
  const std::uint64_t n = 20000;
  GhostQueue g(n);
  for (std::uint64_t k = 0; k < n; ++k) g.remember(key_of(k));
  const std::uint64_t before = g.ring_steps();
  for (std::uint64_t k = 0; k < n; k += 7) ASSERT_TRUE(g.take(key_of(k)));
  EXPECT_EQ(g.ring_steps(), before);  // one table lookup each, not a walk of the queue
  EXPECT_EQ(g.size(), n - (n + 6) / 7);
}

TEST(GhostQueue, WorkPerRememberedKeyStaysBoundedWhileKeysReturn) {
  // Every remembered key comes back soon after: forgotten copies pile up in the ring and are
  // dropped or compacted away, a few slot visits per key on average.
  const std::uint64_t n = 5000, rounds = 200000;
  GhostQueue g(n);
  for (std::uint64_t k = 0; k < n; ++k) g.remember(key_of(k));  // one far-back key stays live
  const std::uint64_t before = g.ring_steps();
  for (std::uint64_t i = 0; i < rounds; ++i) {
    g.remember(key_of(n + i));
    if (i >= 10) {
      ASSERT_TRUE(g.take(key_of(n + i - 10)));
    }
  }
  EXPECT_LE(g.ring_steps() - before, 8 * rounds);
}

TEST(GhostQueue, MemoryFollowsTheKeysHeldAtUnderTwentyFourBytesEachWhenFull) {
  struct Case {
    std::uint64_t capacity, remembered;
    double bytes_per_key;  // of those held
  };
  const Case cases[] = {{100'000, 300'000, 24.0},       // full, and turned over twice
                        {1'000'000'000, 1000, 64.0},   // an absurd capacity, barely used
                        {1'000'000'000, 200'000, 48.0}};  // growing: up to twice what it holds
  for (const Case& c : cases) {
    GhostQueue g(c.capacity);
    for (std::uint64_t k = 0; k < c.remembered; ++k) {
      g.remember(key_of(k));
      if (k % 3 == 0 && k > 10) g.take(key_of(k - 10));  // forgotten copies too
    }
    const double held = static_cast<double>(g.size());
    EXPECT_LE(static_cast<double>(g.footprint_bytes()), c.bytes_per_key * held)
        << "capacity " << c.capacity << " remembered " << c.remembered;
  }
  GhostQueue g(1000);
  g.remember(key_of(1));
  g.clear();
  EXPECT_EQ(g.footprint_bytes(), 0u);
}

}  // namespace
}  // namespace quorvane::server
