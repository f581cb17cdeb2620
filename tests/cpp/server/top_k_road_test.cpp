// Roads asking different top_k of one key: what each is shown of an entry or a flight's answer
// that another filled, and when it goes to the backend instead.
#include <gtest/gtest.h>

#include "engine/run_query.h"
#include "proxy/server/query_core.h"
#include "support/road_fixture.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using proxy::CacheStatus;
using testing::answer;
using testing::FakeUpstream;
using testing::Gate;
using testing::RoadFixture;
using testing::Step;

// An answer of `n` results ranked "r0", "r1", ...
proxy::QueryResponse ranked(int n) {
  std::vector<std::pair<std::string, float>> hits;
  for (int i = 0; i < n; ++i) hits.emplace_back("r" + std::to_string(i), 1.0f / static_cast<float>(i + 1));
  return answer(std::move(hits));
}

proxy::ProxyRequest asking(std::optional<std::uint64_t> top_k) {
  auto r = RoadFixture::request("q");
  r.top_k = top_k;
  return r;
}

auto road(RoadFixture& f, std::optional<std::uint64_t> top_k) {
  return testing::start(f.io, query_core::execute_query(asking(top_k), f.state, std::nullopt, false));
}

// What the engine hands the caller: the ids it is shown.
std::vector<std::string> shown_ids(const QueryOutcome& o) {
  std::vector<std::string> ids;
  for (const auto& r : engine::response_from_outcome(o).results) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> first(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("r" + std::to_string(i));
  return ids;
}

TEST(TopKRoad, ALeaderIsShownNoMoreThanItAskedForAndItsEntryKeepsWhatTheBackendGave) {
  RoadFixture f;
  auto up = std::make_shared<FakeUpstream>(Step::ok(ranked(5)));  // gives 5, whatever it is asked
  f.use_pool({{"a", up}});
  const auto leader = testing::run(f.io, query_core::execute_query(asking(2), f.state, std::nullopt, false));
  EXPECT_EQ(leader.cache_status, CacheStatus::Miss);
  EXPECT_EQ(shown_ids(leader), first(2));
  ASSERT_TRUE(leader.entry());
  EXPECT_EQ((*leader.entry())->results().size(), 5u);  // one entry, shown cut: nothing copied
  EXPECT_EQ((*leader.entry())->top_k(), 2u);
  // The entry holds 4, so it answers 4 though it was fetched for 2; not 6, which the backend may have.
  const auto four = testing::run(f.io, query_core::execute_query(asking(4), f.state, std::nullopt, false));
  EXPECT_EQ(four.cache_status, CacheStatus::Hit);
  EXPECT_EQ(shown_ids(four), first(4));
  ASSERT_TRUE(four.entry());
  EXPECT_EQ(four.entry()->get(), leader.entry()->get());
  const auto six = testing::run(f.io, query_core::execute_query(asking(6), f.state, std::nullopt, false));
  EXPECT_EQ(six.cache_status, CacheStatus::Miss);
  EXPECT_EQ(shown_ids(six), first(5));
  EXPECT_EQ(up->calls(), 2);
  EXPECT_EQ(up->requests().at(1).top_k, 6u);
  const auto& m = *f.state.metrics;
  EXPECT_EQ(m.cache_hits.get(), 1u);
  EXPECT_EQ(m.cache_misses.get(), 2u);
  EXPECT_EQ(m.miss_not_in_cache.get(), 2u);  // a fresh entry that did not answer is no expired one
}

TEST(TopKRoad, AnEntryThatDoesNotAnswerIsLeftToTheFullRoadByTheInlineHitAndMovesNothing) {
  RoadFixture f;
  auto up = std::make_shared<FakeUpstream>(Step::ok(ranked(3)));
  f.use_pool({{"a", up}});
  (void)testing::run(f.io, query_core::execute_query(asking(3), f.state, std::nullopt, false));
  const auto key = proxy::CacheKey::from_query("global", "q").first;
  const auto frequency = [&] {
    for (const auto& [k, e] : f.state.cache->entries())
      if (k == key) return static_cast<int>(e->access_frequency);
    return -1;
  };
  const int before = frequency();
  const auto hits = f.state.metrics->cache_hits.get();
  int ids = 0;
  auto take_id = [&] { return "fast-" + std::to_string(++ids); };
  auto ten = asking(10);
  EXPECT_FALSE(query_core::try_serve_fresh_hit(ten, f.state, std::nullopt, take_id));
  EXPECT_EQ(frequency(), before);
  EXPECT_EQ(ids, 0);
  auto two = asking(2);
  const auto served = query_core::try_serve_fresh_hit(two, f.state, std::nullopt, take_id);
  ASSERT_TRUE(served);
  EXPECT_EQ(shown_ids(*served), first(2));
  EXPECT_EQ(f.state.metrics->cache_hits.get(), hits + 1);
}

// Five roads at once: the first leads asking 3; the others ask 20, none, 1 and 3. The flight's
// answer of 3 answers 1 and 3; 20 and none go on once it has ended, the first of them leading
// the next flight and the other following it, which answers both.
TEST(TopKRoad, FollowersTheFlightDoesNotAnswerGoOnToTheBackendOnceItEnds) {
  RoadFixture f;
  Gate first_flight, second_flight;
  auto up = std::make_shared<FakeUpstream>();
  up->script({Step::ok(ranked(3)).held(first_flight), Step::ok(ranked(20)).held(second_flight)});
  f.use_pool({{"a", up}});
  auto leader = road(f, 3);
  testing::settle(f.io);
  std::vector<std::shared_ptr<std::optional<QueryOutcome>>> followers;
  for (auto k : {std::optional<std::uint64_t>(20), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1),
                 std::optional<std::uint64_t>(3)})
    followers.push_back(road(f, k));
  testing::settle(f.io);
  EXPECT_EQ(f.state.metrics->coalesced_requests.get(), 4u);
  first_flight.open();
  testing::settle(f.io);
  EXPECT_EQ(f.state.coalescer->open_flights(), 1u);
  second_flight.open();
  testing::settle(f.io);

  ASSERT_TRUE(*leader);
  EXPECT_EQ(shown_ids(**leader), first(3));
  const std::vector<std::vector<std::string>> want = {first(20), first(10), first(1), first(3)};
  for (std::size_t i = 0; i < followers.size(); ++i) {
    ASSERT_TRUE(*followers[i]) << i;
    EXPECT_EQ((*followers[i])->status, 200) << i;
    EXPECT_EQ((*followers[i])->cache_status, CacheStatus::Miss) << i;
    EXPECT_EQ(shown_ids(**followers[i]), want[i]) << i;
  }
  EXPECT_EQ(up->calls(), 2);
  EXPECT_EQ(up->requests().at(1).top_k, 20u);
  const auto& m = *f.state.metrics;
  EXPECT_EQ(m.coalesced_requests.get(), 4u);  // once per road, however many flights it followed
  EXPECT_EQ(m.upstream_requests.get(), 2u);
  EXPECT_EQ(m.cache_misses.get(), 2u);  // the leader's, and the road that went on
  EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
  EXPECT_EQ(f.state.active_requests->active_count(), 0u);
}

// A road whose top_k two flights in turn did not answer follows no third: with another road's
// flight open it asks the backend alone, and every road gets its answer.
TEST(TopKRoad, ARoadFollowsAtMostTwoFlightsThenAsksAlone) {
  RoadFixture f;
  Gate g1, g2, g3;
  auto up = std::make_shared<FakeUpstream>();
  up->script({Step::ok(ranked(1)).held(g1), Step::ok(ranked(2)).held(g2), Step::ok(ranked(3)).held(g3),
              Step::ok(ranked(10))});
  f.use_pool({{"a", up}});
  auto one = road(f, 1);
  testing::settle(f.io);
  auto wide = road(f, 10);  // follows the first flight
  testing::settle(f.io);
  ASSERT_EQ(f.state.metrics->coalesced_requests.get(), 1u);
  // Each flight ends with another road that its answer does not answer already on its way in: that
  // road leads the next flight before the wide one, woken by the end, joins again.
  g1.open();
  auto two = road(f, 2);
  testing::settle(f.io);
  ASSERT_TRUE(*one);
  ASSERT_EQ(up->calls(), 2);
  ASSERT_FALSE(*wide);
  g2.open();
  auto three = road(f, 3);
  testing::settle(f.io);
  ASSERT_TRUE(*two);
  // The wide road, after two flights, asked alone while the third one's stays open.
  ASSERT_TRUE(*wide);
  EXPECT_EQ(shown_ids(**wide), first(10));
  EXPECT_EQ((*wide)->cache_status, CacheStatus::Miss);
  EXPECT_FALSE(*three);
  EXPECT_EQ(f.state.coalescer->open_flights(), 1u);
  g3.open();
  testing::settle(f.io);
  ASSERT_TRUE(*three);
  EXPECT_EQ(shown_ids(**one), first(1));
  EXPECT_EQ(shown_ids(**two), first(2));
  EXPECT_EQ(shown_ids(**three), first(3));
  EXPECT_EQ(up->calls(), 4);
  EXPECT_EQ(f.state.metrics->coalesced_requests.get(), 1u);
  EXPECT_EQ(f.state.metrics->upstream_requests.get(), 4u);
  EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
}

// A frozen answer is what the cache holds when the backend fails: a follower takes it cut to its
// own top_k whatever it holds, as the leader does.
TEST(TopKRoad, AFrozenFlightAnswersEveryFollowerCut) {
  RoadFixture f;
  Gate down;
  auto up = std::make_shared<FakeUpstream>();
  up->script({Step::ok(ranked(4)), Step::fail(proxy::ProxyError::network("down")).held(down)});
  f.use_pool({{"a", up}});
  f.state.retry.max_retries = 0;
  (void)testing::run(f.io, query_core::execute_query(asking(4), f.state, std::nullopt, false));
  f.clock->advance(5h);  // expired
  auto leader = road(f, 2);
  testing::settle(f.io);
  auto wide = road(f, 50);
  auto none = road(f, std::nullopt);
  testing::settle(f.io);
  down.open();
  testing::settle(f.io);
  ASSERT_TRUE(*leader && *wide && *none);
  EXPECT_EQ((*leader)->cache_status, CacheStatus::Frozen);
  EXPECT_EQ((*wide)->cache_status, CacheStatus::Frozen);
  EXPECT_EQ(shown_ids(**leader), first(2));
  EXPECT_EQ(shown_ids(**wide), first(4));
  EXPECT_EQ(shown_ids(**none), first(4));
  EXPECT_EQ(up->calls(), 2);
}

}  // namespace
}  // namespace quorvane::server
