#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/server/active_requests.h"
#include "proxy/server/query_stats.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;

TEST(ActiveRequestRegistry, RegisterReplaceFinish) {
  ActiveRequestRegistry r;
  r.register_request("eng-0", "q1", "engine", 5);
  r.register_request("eng-0", "q2", "engine", 6);
  r.register_request("eng-1", "q3", "engine", 7);
  EXPECT_EQ(r.active_count(), 2u);
  r.finish("eng-0");
  r.finish("never-registered");
  auto snap = r.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].request_id, "eng-1");
  EXPECT_EQ(snap[0].query, "q3");
  EXPECT_EQ(r.total_completed(), 2u);
  EXPECT_EQ(r.total_rejected(), 0u);
}

TEST(QueryStatsMap, AccumulatesPerExactText) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000'500);
  QueryStatsMap m(clock);
  m.record("Rust", true, 3ms);
  clock->advance(2s);
  m.record("Rust", false, 1ms + 500us);
  m.record("rust", false, 7ms);
  auto rows = m.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  const auto& r = rows[0].query == "Rust" ? rows[0] : rows[1];
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.hits, 1u);
  EXPECT_EQ(r.misses, 1u);
  EXPECT_EQ(r.latency_total_us, 4500u);
  EXPECT_EQ(r.latency_max_us, 3000u);
  EXPECT_EQ(r.latency_min_us, 1500u);
  EXPECT_EQ(r.first_seen, 1'700'000'000u);
  EXPECT_EQ(r.last_seen, 1'700'000'002u);
}

TEST(QueryStatsMap, FullMapEvictsLeastRecentlySeen) {
  auto clock = std::make_shared<ManualClock>();
  QueryStatsMap m(clock, 3);
  m.record("a", true, 1ms);
  clock->advance(1s);
  m.record("b", true, 1ms);
  clock->advance(1s);
  m.record("c", true, 1ms);
  clock->advance(1s);
  m.record("a", true, 1ms);  // a is now the most recent
  m.record("d", true, 1ms);
  EXPECT_EQ(m.size(), 3u);
  for (const auto& row : m.snapshot()) EXPECT_NE(row.query, "b");
}

std::map<std::string, std::uint64_t> last_seen_by_text(const QueryStatsMap& m) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& row : m.snapshot()) out[row.query] = row.last_seen;
  return out;
}

// Threads recording at once, in rounds of `per_round` records each; between rounds, with no
// record in flight, `check` sees the map. The clock stands still, so every entry has the same
// last_seen.
void record_in_rounds(QueryStatsMap& m, int threads, int rounds, int per_round,
                      const std::function<std::string(int, int)>& text_of, const std::function<void()>& check) {
  std::barrier between(threads, [&]() noexcept { check(); });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        for (int i = r * per_round; i < (r + 1) * per_round; ++i) m.record(text_of(t, i), i % 2 == 0, 1ms);
        between.arrive_and_wait();
      }
    });
  }
  for (auto& th : pool) th.join();
}

TEST(QueryStatsMap, NewTextsFromManyThreadsStayWithinTheCapacity) {
  constexpr std::size_t kCap = 500;
  QueryStatsMap m(std::make_shared<ManualClock>(), kCap);
  std::size_t rounds_seen = 0, largest = 0;
  record_in_rounds(
      m, 8, 400, 4, [](int t, int i) { return "text " + std::to_string(t) + "/" + std::to_string(i); },
      [&] {
        ++rounds_seen;
        largest = std::max(largest, m.size());
      });
  EXPECT_EQ(rounds_seen, 400u);
  EXPECT_EQ(largest, kCap);
  EXPECT_EQ(m.size(), kCap);
  EXPECT_EQ(m.snapshot().size(), kCap);
}

TEST(QueryStatsMap, ATextFirstRecordedByManyThreadsAtOnceIsOneEntry) {
  // Every thread asks the same new texts in the same order, so many first records of a text meet
  // another one. Later new texts then make room entry by entry: a text that took two places in
  // the eviction order would let the map fall below its capacity, one that took none above it.
  constexpr std::size_t kCap = 100;
  QueryStatsMap m(std::make_shared<ManualClock>(), kCap);
  std::size_t largest = 0;
  record_in_rounds(
      m, 8, 100, 4, [](int, int i) { return "shared " + std::to_string(i); },
      [&] { largest = std::max(largest, m.size()); });
  EXPECT_EQ(largest, kCap);
  EXPECT_EQ(m.size(), kCap);
  for (int i = 0; i < 250; ++i) {
    m.record("later " + std::to_string(i), false, 1ms);
    ASSERT_EQ(m.size(), kCap) << i;
  }
  const auto rows = last_seen_by_text(m);
  EXPECT_EQ(rows.size(), kCap);
  for (int i = 150; i < 250; ++i) EXPECT_TRUE(rows.count("later " + std::to_string(i))) << i;
}

TEST(QueryStatsMap, TheEntryThatGoesHasTheSmallestLastSeen) {
  // Random records of new and tracked texts over a clock that moves by whole seconds or not at
  // all; every new text past the capacity must take out an entry of the smallest last_seen.
  constexpr std::size_t kCap = 40;
  auto clock = std::make_shared<ManualClock>();
  QueryStatsMap m(clock, kCap);
  std::mt19937 rng(17);
  int next_text = 0;
  std::vector<std::string> asked;
  for (int step = 0; step < 4000; ++step) {
    if (rng() % 3 == 0) clock->advance(1s);
    const auto before = last_seen_by_text(m);
    const bool fresh = asked.empty() || rng() % 3 == 0;
    const std::string text = fresh ? "t" + std::to_string(next_text++) : asked[rng() % asked.size()];
    if (fresh) asked.push_back(text);
    m.record(text, true, 1ms);
    const auto after = last_seen_by_text(m);
    ASSERT_LE(after.size(), kCap);
    if (before.count(text) || before.size() < kCap) {
      ASSERT_EQ(after.size(), before.size() + (before.count(text) ? 0 : 1)) << step;
      continue;
    }
    ASSERT_EQ(after.size(), kCap) << step;
    std::uint64_t smallest = UINT64_MAX;
    for (const auto& [t, seen] : before) smallest = std::min(smallest, seen);
    int gone = 0;
    for (const auto& [t, seen] : before) {
      if (after.count(t)) continue;
      ++gone;
      EXPECT_EQ(seen, smallest) << "step " << step << " evicted " << t;
    }
    ASSERT_EQ(gone, 1) << step;
  }
}

TEST(QueryStatsMap, MakingRoomReadsTheVictimAndTheEntriesSeenSinceFiled) {
  // Past the capacity, each new text reads one place of the eviction order for its victim, plus
  // one for each entry found seen again since it was filed (filed again once, further back), not
  // the whole map.
  constexpr std::size_t kCap = 1000;
  constexpr std::uint64_t kNew = 500;
  for (const std::uint64_t touched : {0u, 300u, 1000u}) {
    auto clock = std::make_shared<ManualClock>();
    QueryStatsMap m(clock, kCap);
    for (std::size_t i = 0; i < kCap; ++i) {
      if (i % 100 == 0) clock->advance(1s);
      m.record("old " + std::to_string(i), false, 1ms);
    }
    clock->advance(1s);
    for (std::uint64_t i = 0; i < touched; ++i) m.record("old " + std::to_string(i), true, 1ms);
    clock->advance(1s);
    EXPECT_EQ(m.eviction_reads(), 0u) << touched;
    for (std::uint64_t i = 0; i < kNew; ++i) m.record("new " + std::to_string(i), false, 1ms);
    EXPECT_EQ(m.size(), kCap) << touched;
    EXPECT_GE(m.eviction_reads(), kNew) << touched;
    EXPECT_LE(m.eviction_reads(), kNew + touched) << touched;
  }
}

}  // namespace
}  // namespace quorvane::server
