#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace quorvane::server
