// Roads asking different top_k of one key: what each is shown of an entry or a flight's answer
// that another filled, and when it goes to the backend instead.
#include <gtest/gtest.h>

#include <algorithm>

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
// answer of 3 answers 1 and 3; 20 and none wait for the next flight, which takes off once the first
// has ended, led by the road asking 20 and asking 20, which covers none as well.
TEST(TopKRoad, RoadsTheFlightDoesNotCoverWaitForTheNextWhichAsksForTheLargestOfThem) {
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
  // The road asking 20 leads the next flight: only the other three follow a flight.
  EXPECT_EQ(f.state.metrics->coalesced_requests.get(), 3u);
  EXPECT_EQ(up->calls(), 1);
  first_flight.open();
  testing::settle(f.io);
  EXPECT_EQ(f.state.coalescer->open_flights(), 1u);
  EXPECT_EQ(up->calls(), 2);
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
  EXPECT_EQ(up->peak(), 1);
  EXPECT_EQ(up->requests().at(1).top_k, 20u);
  const auto& m = *f.state.metrics;
  EXPECT_EQ(m.coalesced_requests.get(), 3u);
  EXPECT_EQ(m.requests_total.get() + m.coalesced_requests.get(), 5u);  // each road once
  EXPECT_EQ(m.upstream_requests.get(), 2u);
  EXPECT_EQ(m.cache_misses.get(), 2u);  // the two leaders
  EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
  EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  // The entry holds what the second flight fetched, for 20.
  ASSERT_TRUE((*followers[0])->entry());
  EXPECT_EQ((*(*followers[0])->entry())->top_k(), 20u);
}

// A burst of roads asking every kind of top_k while one flight is in the air: at most one more
// request for the roads it does not cover and one for those asking 0, never two requests of a kind
// in the air at once, and each road gets its own cut. When the flight in the air already does for
// the roads waiting for the next (the backend had no more, or failed), that next flight asks
// nothing.
TEST(TopKRoad, ABurstOfMixedAsksCostsAtMostOneRequestMoreAndOneForZero) {
  using Ask = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    int has;    // results the backend holds
    bool fail;  // the backend fails every call, nothing cached
    std::vector<Ask> mix;
    int calls;
  };
  const std::vector<Ask> everything = {std::nullopt, 0, 1, 3, 10, 50, 1000};
  const Case cases[] = {
      {"one ask", 1000, false, {3}, 1},
      {"two groups", 1000, false, {1, 1000}, 2},
      {"everything", 1000, false, everything, 3},
      {"everything, without 0", 1000, false, {std::nullopt, 1, 3, 10, 50, 1000}, 2},
      {"the backend has 2: the first answer does for all", 2, false, everything, 2},
      {"the backend fails: handed on", 1000, true, everything, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    f.state.retry.max_retries = 0;
    Gate held;
    auto up = std::make_shared<FakeUpstream>();
    if (c.fail) {
      up->answer_by(
          [](const proxy::ProxyRequest&) -> Result<proxy::QueryResponse, proxy::ProxyError> {
            return err(proxy::ProxyError::network("down"));
          },
          held);
    } else {
      up->answer_by(
          [has = c.has](const proxy::ProxyRequest& r) -> Result<proxy::QueryResponse, proxy::ProxyError> {
            const std::uint64_t k = r.top_k.value_or(10) == 0 ? 10 : r.top_k.value_or(10);
            return ranked(static_cast<int>(std::min<std::uint64_t>(k, static_cast<std::uint64_t>(has))));
          },
          held);
    }
    f.use_pool({{"a", up}});
    auto leader = road(f, 3);
    testing::settle(f.io);
    constexpr int kBurst = 200;
    std::vector<Ask> asked;
    std::vector<std::shared_ptr<std::optional<QueryOutcome>>> roads;
    for (int i = 0; i < kBurst; ++i) {
      asked.push_back(c.mix[static_cast<std::size_t>(i * 7919 % 1009) % c.mix.size()]);
      roads.push_back(road(f, asked.back()));
    }
    testing::settle(f.io);
    const bool zero = std::find(asked.begin(), asked.end(), Ask(0)) != asked.end();
    EXPECT_EQ(up->calls(), zero ? 2 : 1);
    held.open();
    testing::settle(f.io);
    EXPECT_EQ(up->calls(), c.calls);
    EXPECT_LE(up->peak(), 2);
    for (std::size_t i = 0; i < roads.size(); ++i) {
      ASSERT_TRUE(*roads[i]) << i;
      const QueryOutcome& o = **roads[i];
      if (c.fail) {
        EXPECT_EQ(o.status, 502) << i;
        continue;
      }
      const std::uint64_t want = !asked[i] || *asked[i] == 0 ? 10 : *asked[i];
      EXPECT_EQ(o.status, 200) << i;
      EXPECT_EQ(o.cache_status, CacheStatus::Miss) << i;
      EXPECT_EQ(shown_ids(o), first(static_cast<int>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(c.has)))))
          << i << " asked " << asked[i].value_or(-1);
    }
    ASSERT_TRUE(*leader);
    const auto& m = *f.state.metrics;
    if (!c.fail) {
      EXPECT_EQ(m.requests_total.get() + m.coalesced_requests.get(), kBurst + 1u);
    }
    EXPECT_EQ(m.upstream_requests.get(), static_cast<std::uint64_t>(c.calls));
    EXPECT_EQ(m.cache_frozen.get(), 0u);
    EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
    EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  }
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
