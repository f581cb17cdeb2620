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

// The texts and records the map keeps are in the cache's heap, apart from the queries' buffers,
// and a full map holds about its capacity's worth there however many new texts pass through.
TEST(QueryStatsMap, KeepsItsTextsInTheCacheHeapAndNoMoreThanItsCapacity) {
  const std::uint64_t before = entry_heap::usage().block_bytes;
  const std::string filler(200, 'q');
  {
    QueryStatsMap m(std::make_shared<ManualClock>(), 100);
    for (int i = 0; i < 100; ++i) m.record(filler + std::to_string(i), false, std::chrono::milliseconds(1));
    const std::uint64_t full = entry_heap::usage().block_bytes - before;
    EXPECT_GE(full, 100u * filler.size());
    for (int i = 100; i < 5'000; ++i) m.record(filler + std::to_string(i), true, std::chrono::milliseconds(1));
    EXPECT_EQ(m.size(), 100u);
    EXPECT_LE(entry_heap::usage().block_bytes - before, full + full / 4);
  }
  EXPECT_EQ(entry_heap::usage().block_bytes, before);
}

TEST(QueryStatsMap, TheEntryThatGoesHasTheSmallestLastSeen) {
  // Random records of new and tracked texts over a clock that moves by whole seconds or not at
  // all, and in the second run also steps back now and then; every new text past the capacity
  // must take out an entry of the smallest last_seen among those present before it, and stay.
  for (const bool steps_back : {false, true}) {
  SCOPED_TRACE(steps_back ? "wall clock steps back" : "wall clock moves forward");
  constexpr std::size_t kCap = 40;
  auto clock = std::make_shared<ManualClock>();
  QueryStatsMap m(clock, kCap);
  std::mt19937 rng(17);
  int next_text = 0;
  std::vector<std::string> asked;
  for (int step = 0; step < 4000; ++step) {
    if (rng() % 3 == 0) clock->advance(1s);
    if (steps_back && rng() % 50 == 0) clock->step_wall(-std::chrono::seconds(1 + rng() % 20));
    const auto before = last_seen_by_text(m);
    const bool fresh = asked.empty() || rng() % 3 == 0;
    const std::string text = fresh ? "t" + std::to_string(next_text++) : asked[rng() % asked.size()];
    if (fresh) asked.push_back(text);
    m.record(text, true, 1ms);
    const auto after = last_seen_by_text(m);
    ASSERT_LE(after.size(), kCap);
    ASSERT_TRUE(after.count(text)) << "step " << step << " lost " << text;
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
}

// One step of a case: move the wall clock by `by` (possibly back), then record `text`.
struct WallStep {
  std::chrono::seconds by;
  std::string text;
};

TEST(QueryStatsMap, ANewTextAfterTheWallClockStepsBackIsKept) {
  // After the wall clock steps back a new text has the smallest last_seen of all; making room
  // must take an entry that was there before it, never the text itself.
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<WallStep> steps;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"three texts in one second, then ten seconds back", 3,
       {{0s, "a"}, {0s, "b"}, {0s, "c"}, {-10s, "d"}}, {"b", "c", "d"}},
      {"capacity one", 1, {{0s, "a"}, {-10s, "b"}}, {"b"}},
      {"capacity one, the old text seen again after the step", 1, {{0s, "a"}, {-10s, "a"}, {0s, "b"}}, {"b"}},
      {"new texts after the step take each other's place", 3,
       {{0s, "a"}, {1s, "b"}, {1s, "c"}, {-10s, "d"}, {0s, "e"}}, {"b", "c", "e"}},
      {"a tracked text seen after the step has the smallest last_seen", 3,
       {{0s, "a"}, {1s, "b"}, {1s, "c"}, {-10s, "c"}, {0s, "d"}}, {"a", "b", "d"}},
      {"the clock passes the old values again", 2,
       {{0s, "a"}, {0s, "b"}, {-10s, "c"}, {20s, "d"}}, {"b", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    QueryStatsMap m(clock, c.capacity);
    for (const auto& step : c.steps) {
      clock->step_wall(step.by);
      m.record(step.text, true, 1ms);
      ASSERT_LE(m.size(), c.capacity) << step.text;
    }
    std::vector<std::string> kept;
    for (const auto& [text, seen] : last_seen_by_text(m)) kept.push_back(text);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(QueryStatsMap, NewTextsFromManyThreadsAfterTheWallClockStepsBackStayWithinTheCapacity) {
  // The wall clock steps back a second between rounds, so each round's new texts have the
  // smallest last_seen when they arrive: the map stays at its capacity and keeps, of each round,
  // at least the text filed last.
  constexpr std::size_t kCap = 50;
  constexpr int kRounds = 100;
  auto clock = std::make_shared<ManualClock>();
  QueryStatsMap m(clock, kCap);
  for (std::size_t i = 0; i < kCap; ++i) m.record("old " + std::to_string(i), false, 1ms);
  int round = 0, rounds_lost = 0;
  std::size_t largest = 0;
  record_in_rounds(
      m, 8, kRounds, 4,
      [](int t, int i) { return "round " + std::to_string(i / 4) + " " + std::to_string(t) + "/" + std::to_string(i); },
      [&] {
        largest = std::max(largest, m.size());
        const std::string prefix = "round " + std::to_string(round) + " ";
        bool kept = false;
        for (const auto& row : m.snapshot()) kept = kept || row.query.starts_with(prefix);
        if (!kept) ++rounds_lost;
        ++round;
        clock->step_wall(-1s);
      });
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(largest, kCap);
  EXPECT_EQ(m.size(), kCap);
  EXPECT_EQ(rounds_lost, 0);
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

TEST(QueryStatsMap, AStepBackCostsOneRefilingOfTheOrder) {
  // Tracked texts seen after the wall clock stepped back are filed too far back; the next
  // eviction files the whole order again once, not once per new text.
  constexpr std::size_t kCap = 1000;
  constexpr std::uint64_t kNew = 500, kTouched = 300;
  auto clock = std::make_shared<ManualClock>();
  QueryStatsMap m(clock, kCap);
  for (std::size_t i = 0; i < kCap; ++i) {
    if (i % 100 == 0) clock->advance(1s);
    m.record("old " + std::to_string(i), false, 1ms);
  }
  clock->step_wall(-100s);
  for (std::uint64_t i = 0; i < kTouched; ++i) m.record("old " + std::to_string(i), true, 1ms);
  for (std::uint64_t i = 0; i < kNew; ++i) m.record("new " + std::to_string(i), false, 1ms);
  EXPECT_EQ(m.size(), kCap);
  EXPECT_LE(m.eviction_reads(), kNew + kCap);
  // The touched texts have the smallest last_seen now, so they went first.
  const auto rows = last_seen_by_text(m);
  for (std::uint64_t i = 0; i < kTouched; ++i) EXPECT_FALSE(rows.count("old " + std::to_string(i))) << i;
  for (std::uint64_t i = kTouched; i < kCap; ++i) EXPECT_TRUE(rows.count("old " + std::to_string(i))) << i;
}

}  // namespace
}  // namespace quorvane::server
