#include "proxy/server/query_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/runtime/cancellation_token.h"
#include "common/runtime/sleep.h"
#include "support/failing_allocations.h"
#include "support/road_fixture.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using proxy::CacheStatus;
using proxy::MissReason;
using proxy::ProxyError;
using testing::answer;
using testing::FakeUpstream;
using testing::Gate;
using testing::RoadFixture;
using testing::Step;

std::vector<proxy::SearchResult> results_of(const QueryOutcome& o) {
  if (o.entry()) return (*o.entry())->results().unpacked();
  return (*o.shared())->results;
}

// The answer an outcome stands for, as the engine shows it: a served entry with the outcome's
// status and time (and, for the miss that stored it, the entry's reason), a shared answer as it is.
proxy::QueryResponse response_of(const QueryOutcome& o) {
  if (!o.entry()) return **o.shared();
  proxy::QueryResponse r = (*o.entry())->unpacked();
  r.cache_status = o.cache_status;
  r.took_ms = o.took_ms;
  if (o.cache_status != CacheStatus::Miss) r.miss_reason.reset();
  return r;
}

TEST(QueryRoad, ValidationRefusesBadTextsBeforeAnythingElse) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> top_k;
    bool valid;
  };
  const Case cases[] = {
      {std::string(10000, 'a'), std::nullopt, true},
      {std::string(10001, 'a'), std::nullopt, false},
      {" \n \n", std::nullopt, false},
      {"\xE2\x80\x83", std::nullopt, false},  // only an em space
      {"", std::nullopt, false},
      {"\t\r\n", std::nullopt, false},
      {"\xC2\xA0 \t\xE3\x80\x80", std::nullopt, false},  // White_Space only, some of it above ASCII
      {" \xC2\xA0x", std::nullopt, true},
      {"\xC3\xA9", std::nullopt, true},                  // one letter above ASCII
      {"\xE2\x80\x8B", std::nullopt, true},              // a zero-width space is not White_Space
      {"\xC3\xA9\x01", std::nullopt, false},
      {"\x1F", std::nullopt, false},
      {"a\x7F" "b", std::nullopt, true},
      {"tab\tnl\ncr\r", std::nullopt, true},
      {"vt\x0B", std::nullopt, false},
      {std::string("nul\0x", 5), std::nullopt, false},
      {"q", 1000, true},
      {"q", 1001, false},
  };
  for (const auto& c : cases) {
    RoadFixture f;  // no upstream: a valid query ends 503
    auto req = RoadFixture::request(c.text);
    req.top_k = c.top_k;
    EXPECT_EQ(query_core::request_is_valid(req), c.valid) << c.text.size();
    auto out = testing::run(f.io, query_core::execute_query(req, f.state, std::nullopt, false));
    EXPECT_EQ(out.status, c.valid ? 503 : 400);
    EXPECT_EQ(f.state.metrics->validation_errors.get(), c.valid ? 0u : 1u);
    EXPECT_EQ(f.state.active_requests->total_completed(), c.valid ? 1u : 0u);
  }
}

TEST(QueryRoad, CacheProbeServesFreshAndStaleAndMissesWhenExpired) {
  struct Case {
    std::chrono::seconds age;
    CacheStatus want;
    bool upstream_called;
  };
  const Case cases[] = {{10s, CacheStatus::Hit, false}, {400s, CacheStatus::Stale, false}, {4000s, CacheStatus::Miss, true}};
  for (const auto& c : cases) {
    RoadFixture f;
    auto up = std::make_shared<FakeUpstream>();
    f.use_pool({{"a", up}});
    f.put("rust", {{"cached", 1.0f}});
    f.clock->advance(c.age);
    auto out = f.query("RUST  ");
    EXPECT_EQ(out.status, 200);
    const auto seen = response_of(out).cache_status;
    EXPECT_EQ(seen, c.want) << c.age.count();
    EXPECT_EQ(up->calls(), c.upstream_called ? 1 : 0);
    const auto& m = *f.state.metrics;
    EXPECT_EQ(m.requests_total.get(), 1u);
    EXPECT_EQ(m.cache_hits.get(), c.want == CacheStatus::Hit ? 1u : 0u);
    EXPECT_EQ(m.cache_stale.get(), c.want == CacheStatus::Stale ? 1u : 0u);
    EXPECT_EQ(m.miss_expired.get(), c.want == CacheStatus::Miss ? 1u : 0u);
    const auto ctx = f.state.contexts->counters("global");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->hits, c.want == CacheStatus::Hit ? 1u : 0u);
    if (c.want == CacheStatus::Miss) {
      EXPECT_EQ(response_of(out).miss_reason, MissReason::Expired);
    }
  }
}

TEST(QueryRoad, WithoutUpstreamAnyCachedEntryIsAHitWithNoCounters) {
  RoadFixture f;
  f.put("q", {{"old", 1.0f}});
  f.clock->advance(10000s);
  auto out = f.query("q", /*skip_cache=*/true);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.cache_status, CacheStatus::Hit);
  EXPECT_EQ(f.state.metrics->requests_total.get(), 0u);
  auto none = f.query("other");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(f.state.metrics->miss_not_in_cache.get(), 1u);
}

TEST(QueryRoad, OpenBreakerServesFrozenOrRefuses) {
  RoadFixture f;
  auto up = std::make_shared<FakeUpstream>();
  f.use_pool({{"a", up}});
  f.put("q", {{"old", 1.0f}});
  f.clock->advance(5000s);  // expired, and still served frozen
  for (int i = 0; i < 25; ++i) f.state.breaker->record_failure();
  auto frozen = f.query("q");
  EXPECT_EQ(frozen.status, 200);
  EXPECT_EQ(frozen.cache_status, CacheStatus::Frozen);
  auto refused = f.query("nothing cached");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(up->calls(), 0);
  const auto& m = *f.state.metrics;
  EXPECT_EQ(f.state.breaker->times_tripped(), 2u);
  EXPECT_EQ(m.requests_total.get(), 2u);
  EXPECT_EQ(m.cache_frozen.get(), 1u);
  EXPECT_EQ(m.miss_circuit_open.get(), 1u);
}

TEST(QueryRoad, LeaderAnswerIsStoredLabelledAndCounted) {
  RoadFixture f;
  auto given = answer({{"doc", 0.8f}});
  given.took_ms = 7;  // the upstream's own figure
  auto up = std::make_shared<FakeUpstream>(Step::ok(given).taking(40ms), f.clock);
  f.use_pool({{"alpha", up}});
  auto out = f.query("new query");
  ASSERT_EQ(out.status, 200);
  // The caller is served from the entry just stored: the one copy of the answer.
  ASSERT_TRUE(out.entry());
  EXPECT_EQ(out.entry()->get(), f.state.cache->get(proxy::CacheKey::of_query("global", "new query")).get());
  const auto r = response_of(out);
  EXPECT_EQ(r.cache_status, CacheStatus::Miss);
  EXPECT_EQ(r.miss_reason, MissReason::NotInCache);
  EXPECT_EQ(r.results.at(0).upstream_id, "alpha");
  EXPECT_EQ(r.took_ms, 40u);  // the caller sees the road's time
  EXPECT_EQ(out.took_ms, 40u);
  const auto& m = *f.state.metrics;
  EXPECT_EQ(m.upstream_requests.get(), 1u);
  EXPECT_EQ(m.cache_misses.get(), 1u);
  EXPECT_EQ(f.state.adaptive->view().samples, std::vector<std::uint64_t>{40'000});
  EXPECT_EQ(f.state.query_stats->size(), 1u);
  auto ctx = f.state.contexts->counters("global");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->misses, 1u);
  EXPECT_EQ(ctx->queries, 1u);
  auto again = f.query("NEW   query");
  EXPECT_EQ(again.cache_status, CacheStatus::Hit);
  ASSERT_TRUE(again.entry());
  const auto& stored = **again.entry();  // as the upstream gave it
  EXPECT_EQ(stored.took_ms(), 7u);
  EXPECT_EQ(stored.generated_at(), given.generated_at);
  EXPECT_EQ(stored.cache_status(), CacheStatus::Miss);
  EXPECT_EQ(stored.miss_reason(), MissReason::NotInCache);
  EXPECT_EQ(up->calls(), 1);
  ctx = f.state.contexts->counters("global");
  EXPECT_EQ(ctx->hits, 1u);
  EXPECT_EQ(ctx->queries, 2u);
  EXPECT_EQ(f.state.query_stats->size(), 2u);  // texts that share a key are counted apart
  EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  EXPECT_EQ(f.state.active_requests->total_completed(), 2u);
}

TEST(QueryRoad, OnlyLeadersMoveTheBreaker) {
  RoadFixture f;
  f.state.breaker = std::make_shared<proxy::CircuitBreaker>(proxy::CircuitBreakerSettings{1, 2, 30s, 60s}, f.clock);
  Gate gate;
  auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"doc", 0.8f}})));
  up->script({Step::ok(answer({{"doc", 0.8f}})).held(gate)});
  f.use_pool({{"a", up}});
  f.state.breaker->record_failure();
  f.clock->advance(30s);
  f.put("cached", {{"old", 1.0f}});
  auto& b = *f.state.breaker;

  EXPECT_EQ(f.query("cached").cache_status, CacheStatus::Hit);  // a hit never reaches the gate
  EXPECT_EQ(b.state(), proxy::CircuitState::Open);
  auto leader = f.start_query("q");  // the first query past the gate moves it to half-open
  auto follower = f.start_query("q");
  testing::settle(f.io);
  EXPECT_EQ(b.state(), proxy::CircuitState::HalfOpen);
  gate.open();
  testing::settle(f.io);
  ASSERT_TRUE(*leader && *follower);
  EXPECT_EQ(f.state.metrics->coalesced_requests.get(), 1u);
  EXPECT_EQ(b.half_open_successes(), 1u);  // the leader's answer only
  EXPECT_EQ(b.state(), proxy::CircuitState::HalfOpen);
  ASSERT_EQ(f.query("other").status, 200);
  EXPECT_EQ(b.state(), proxy::CircuitState::Closed);
}

TEST(QueryRoad, SkipCacheCallsUpstreamAndReplacesTheEntry) {
  RoadFixture f;
  auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"fresh", 0.8f}})));
  f.use_pool({{"a", up}});
  f.put("q", {{"old", 1.0f}});
  auto out = f.query("q", true);
  EXPECT_EQ(up->calls(), 1);
  EXPECT_EQ(results_of(out).at(0).content, "fresh");
  EXPECT_EQ(results_of(f.query("q")).at(0).content, "fresh");
}

TEST(QueryRoad, RetriesCountOnceAndFailuresServeFrozenOrBadGateway) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool cached;
    std::uint16_t want_status;
    std::uint64_t want_upstream_requests, want_requests_total, want_samples;
    int want_calls;
  };
  auto fail = [] { return Step::fail(ProxyError::upstream(503, "busy")); };
  const Case cases[] = {
      {"second attempt answers", {fail()}, false, 200, 2, 1, 1, 2},
      {"third retry answers", {fail(), fail(), fail()}, false, 200, 2, 1, 1, 4},
      {"all fail, cached", {fail(), fail(), fail(), fail()}, true, 200, 2, 2, 0, 4},
      {"all fail, nothing cached", {fail(), fail(), fail(), fail()}, false, 502, 2, 1, 0, 4},
      {"not retried", {Step::fail(ProxyError::parse("bad json"))}, false, 502, 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"doc", 0.8f}})));
    up->script(c.script);
    f.use_pool({{"a", up}});
    if (c.cached) {
      f.put("q", {{"old", 1.0f}});
      f.clock->advance(5000s);
    }
    auto out = f.query("q");
    EXPECT_EQ(out.status, c.want_status);
    EXPECT_EQ(up->calls(), c.want_calls);
    // Before each retry the road waits out the back-off of that retry's number.
    std::vector<std::chrono::nanoseconds> want_waits;
    for (int n = 1; n < c.want_calls; ++n) want_waits.push_back(f.state.retry.delay(n));
    EXPECT_EQ(*f.waits, want_waits);
    const auto& m = *f.state.metrics;
    EXPECT_EQ(m.upstream_requests.get(), c.want_upstream_requests);
    EXPECT_EQ(m.requests_total.get(), c.want_requests_total);
    EXPECT_EQ(f.state.adaptive->sample_count(), c.want_samples);
    EXPECT_EQ(f.state.breaker->failure_count(), c.want_samples ? 0u : 1u);
    // Only an answer counts in the query statistics and the context's misses; failures and
    // frozen answers do not.
    EXPECT_EQ(f.state.query_stats->size(), c.want_samples);
    EXPECT_EQ(f.state.contexts->counters("global")->misses, c.want_samples);
    if (c.cached) {
      EXPECT_EQ(out.cache_status, CacheStatus::Frozen);
    }
  }
}

TEST(QueryRoad, CancelledDuringBackOffMakesNoFurtherAttempt) {
  RoadFixture f;
  // A back-off that lasts until the road is cancelled.
  f.state.sleep = [](std::chrono::nanoseconds) { return rt::sleep_until(std::chrono::steady_clock::time_point::max()); };
  auto up = std::make_shared<FakeUpstream>(Step::fail(ProxyError::upstream(503, "busy")));
  f.use_pool({{"a", up}});
  rt::CancellationToken token;
  auto leader = testing::start(
      f.io, rt::until_cancelled(token, query_core::execute_query(RoadFixture::request("q"), f.state, std::nullopt, false)));
  auto follower = f.start_query("q");
  testing::settle(f.io);
  ASSERT_FALSE(*leader);
  EXPECT_EQ(up->calls(), 1);
  token.cancel();
  testing::settle(f.io);
  ASSERT_TRUE(*leader && *follower);
  EXPECT_FALSE(**leader);  // ended by the cancellation, not by an answer
  EXPECT_EQ(up->calls(), 1);
  EXPECT_EQ((*follower)->status, 502);
  EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
  EXPECT_EQ(f.state.active_requests->active_count(), 0u);
}

TEST(QueryRoad, IdenticalConcurrentMissesShareOneCall) {
  RoadFixture f;
  Gate gate;
  auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"doc", 0.8f}})).held(gate));
  f.use_pool({{"a", up}});
  auto leader = f.start_query("same");
  auto follower = f.start_query("SAME");
  testing::settle(f.io);
  EXPECT_EQ(f.state.coalescer->open_flights(), 1u);
  gate.open();
  testing::settle(f.io);
  ASSERT_TRUE(*leader && *follower);
  EXPECT_EQ(up->calls(), 1);
  // The leader is served from the entry it stored, the follower from the flight's answer.
  ASSERT_TRUE((*leader)->entry() && (*follower)->shared());
  EXPECT_EQ((*leader)->entry()->get(), f.state.cache->get(proxy::CacheKey::of_query("global", "same")).get());
  EXPECT_EQ(results_of(**leader), results_of(**follower));
  EXPECT_EQ(f.state.metrics->coalesced_requests.get(), 1u);
  EXPECT_EQ(f.state.metrics->requests_total.get(), 1u);
  EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
}

// The fixture's clock with one action run at a chosen reading: places another road's work exactly
// between two steps of a road that does not suspend there.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::shared_ptr<ManualClock> base) : base_(std::move(base)) {}
  SteadyTime now() const override {
    if (act_ && (!when_ || when_())) {
      auto act = std::exchange(act_, nullptr);
      when_ = nullptr;
      act();
    }
    return base_->now();
  }
  std::int64_t unix_millis() const override { return base_->unix_millis(); }
  // Runs `act` once, at the first reading at which `when` holds (at the next one without it).
  void once(std::function<void()> act, std::function<bool()> when = nullptr) {
    act_ = std::move(act);
    when_ = std::move(when);
  }

 private:
  std::shared_ptr<ManualClock> base_;
  mutable std::function<void()> act_;
  mutable std::function<bool()> when_;
};

proxy::ProxyRequest request_named(std::string id) {
  auto r = RoadFixture::request("q");
  r.request_id = std::move(id);
  return r;
}

// A road that probed before an identical flight stored its answer and joins after that flight
// ended leads a flight of its own: it asks the upstream again and answers a miss, counted as one.
// A skip-cache query that joins its flight shares that answer; it never gets the stored one.
TEST(QueryRoad, ARoadJoiningAfterAnIdenticalFlightEndedLeadsANewOne) {
  for (const bool with_follower : {false, true}) {
    SCOPED_TRACE(with_follower ? "with a skip-cache follower" : "alone");
    RoadFixture f;
    boost::asio::io_context other;  // the other roads, run inside the steps of the one under test
    auto cache_clock = std::make_shared<HookClock>(f.clock);
    auto road_clock = std::make_shared<HookClock>(f.clock);
    f.state.cache = std::make_shared<CacheStore>(CacheSettings{300s, 3600s, 10000, 0.0f, 0}, nullptr, cache_clock);
    f.state.clock = road_clock;
    auto up = std::make_shared<FakeUpstream>();
    up->script({Step::ok(answer({{"first flight", 0.9f}})), Step::ok(answer({{"second flight", 0.8f}}))});
    f.use_pool({{"a", up}});
    f.put("q", {{"old", 0.1f}});
    f.clock->advance(5h);  // expired, so the probe reads the cache's clock and every road misses
    std::shared_ptr<std::optional<QueryOutcome>> first, follower;
    // While the road grades what its probe found, an identical flight runs from its join to its end.
    cache_clock->once([&] {
      first = testing::start(other, query_core::execute_query(request_named("first"), f.state, std::nullopt, false));
      testing::settle(other);
      if (!with_follower) return;
      // Then, once the road under test has joined, a skip-cache query joins its flight.
      road_clock->once(
          [&] {
            follower = testing::start(
                other, query_core::execute_query(request_named("follower"), f.state, std::nullopt, true));
            testing::settle(other);
          },
          [&] { return f.state.coalescer->open_flights() == 1; });
    });
    const auto out = testing::run(f.io, query_core::execute_query(request_named("road"), f.state, std::nullopt, false));
    testing::settle(other);

    ASSERT_TRUE(first && *first);
    EXPECT_EQ(results_of(**first).at(0).id, "first flight");
    ASSERT_EQ(out.status, 200);
    ASSERT_TRUE(out.entry());  // served from the entry it stored
    EXPECT_EQ(out.cache_status, CacheStatus::Miss);
    EXPECT_EQ(response_of(out).miss_reason, MissReason::Expired);
    EXPECT_EQ(results_of(out).at(0).id, "second flight");
    EXPECT_EQ(up->calls(), 2);
    const auto& m = *f.state.metrics;
    EXPECT_EQ(m.upstream_requests.get(), 2u);
    EXPECT_EQ(m.requests_total.get(), 2u);
    EXPECT_EQ(m.cache_misses.get(), 2u);
    EXPECT_EQ(m.miss_expired.get(), 2u);
    EXPECT_EQ(m.cache_hits.get(), 0u);
    EXPECT_EQ(m.cache_frozen.get(), 0u);
    const auto stats = f.state.query_stats->snapshot();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].misses, 2u);
    EXPECT_EQ(stats[0].hits, 0u);
    EXPECT_EQ(f.state.contexts->counters("global")->misses, 2u);
    EXPECT_EQ(f.state.contexts->counters("global")->hits, 0u);
    if (with_follower) {
      ASSERT_TRUE(follower && *follower);
      EXPECT_EQ((*follower)->status, 200);
      ASSERT_TRUE((*follower)->shared());  // the flight's own answer, not one from the cache
      EXPECT_EQ((*(*follower)->shared())->cache_status, CacheStatus::Miss);
      EXPECT_EQ((*(*follower)->shared())->miss_reason, MissReason::Expired);
      EXPECT_EQ(results_of(**follower), results_of(out));
      EXPECT_EQ(m.coalesced_requests.get(), 1u);
    }
    EXPECT_EQ(results_of(f.query("q")).at(0).id, "second flight");  // the later answer is the stored one
    EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
    EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  }
}

// While a query waits on its backend, the road holds no copy of a long context beside the
// request's own: not the key's text (built only to be stored), nor a copy of the request for a
// cascade. With many such queries in flight, each copy would stay in the allocator's arenas.
TEST(QueryRoad, AQueryWaitingOnItsBackendHoldsNoSecondCopyOfItsContext) {
  for (const bool cascade : {false, true}) {
    SCOPED_TRACE(cascade ? "cascade" : "pool");
    RoadFixture f;
    Gate gate;
    auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"doc", 0.9f}})).held(gate));
    if (cascade) {
      f.use_cascade({{"a", up}});
    } else {
      f.use_pool({{"a", up}});
    }
    proxy::ProxyRequest request = RoadFixture::request("q", std::string(1 << 20, 'c'));
    (void)f.state.contexts->switch_to(request.context);  // the registry keeps its names
    testing::watch_allocations_of_at_least(1 << 20);
    auto run = testing::start(f.io, query_core::execute_query(std::move(request), f.state, std::nullopt, false));
    testing::settle(f.io);
    ASSERT_EQ(up->in_flight(), 1);
    EXPECT_EQ(testing::watched_allocations_held(), 1) << "the fake backend keeps each request it is asked";
    testing::watch_allocations_of_at_least(0);
    gate.open();
    testing::settle(f.io);
    ASSERT_TRUE(*run);
    EXPECT_EQ((*run)->status, 200);
    EXPECT_EQ(f.state.cache->get(proxy::CacheKey::of_query(std::string(1 << 20, 'c'), "q"))->key_text().value_or("").size(),
              (1u << 20) + 6);
  }
}

// A flight ends only once its answer is stored: a road that comes the moment the flight is gone
// finds the answer in the cache and asks nothing.
TEST(QueryRoad, AFlightEndsOnlyOnceItsAnswerIsStored) {
  RoadFixture f;
  boost::asio::io_context other;  // the later road, run inside the leader's steps
  auto cache_clock = std::make_shared<HookClock>(f.clock);
  f.state.cache = std::make_shared<CacheStore>(CacheSettings{300s, 3600s, 10000, 0.0f, 0}, nullptr, cache_clock);
  auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"asked again", 0.8f}})));
  up->script({Step::ok(answer({{"stored", 0.9f}}))});
  f.use_pool({{"a", up}});
  std::shared_ptr<std::optional<QueryOutcome>> later;
  const auto run_later = [&] {
    later = testing::start(other, query_core::execute_query(request_named("later"), f.state, std::nullopt, false));
    testing::settle(other);
  };
  // The store's clock is read as the answer goes in: should the flight be gone by then, the later
  // road runs there, before the answer is in.
  cache_clock->once(run_later, [&] { return up->calls() == 1 && f.state.coalescer->open_flights() == 0; });
  const auto out = testing::run(f.io, query_core::execute_query(request_named("leader"), f.state, std::nullopt, false));
  if (!later) run_later();
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ((*later)->status, 200);
  EXPECT_EQ((*later)->cache_status, CacheStatus::Hit);
  EXPECT_EQ(results_of(**later).at(0).id, "stored");
  EXPECT_EQ(up->calls(), 1);
}

// A leader that ends without an outcome (its road cancelled while it waits to try again) sends its
// followers to the cache: an entry of any age is served frozen and counted only as such, skip-cache
// or not; with nothing cached the follower answers 502 and counts nothing but itself.
TEST(QueryRoad, FollowersOfALeaderThatEndedWithoutAnOutcomeServeFrozenOrBadGateway) {
  enum class Cached { Nothing, ExpiredBefore, FreshDuring };
  struct Case {
    const char* name;
    Cached cached;
    bool follower_skips_cache;
  };
  const Case cases[] = {
      {"nothing cached", Cached::Nothing, false},
      {"expired entry", Cached::ExpiredBefore, false},
      {"fresh entry stored during the flight", Cached::FreshDuring, false},
      {"fresh entry, skip-cache follower", Cached::FreshDuring, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    // A back-off that lasts until the road is cancelled.
    f.state.sleep = [](std::chrono::nanoseconds) { return rt::sleep_until(std::chrono::steady_clock::time_point::max()); };
    auto up = std::make_shared<FakeUpstream>(Step::fail(ProxyError::upstream(503, "busy")));
    f.use_pool({{"a", up}});
    if (c.cached == Cached::ExpiredBefore) {
      f.put("q", {{"kept", 0.4f}});
      f.clock->advance(5h);
    }
    rt::CancellationToken token;
    auto leader = testing::start(
        f.io, rt::until_cancelled(token, query_core::execute_query(request_named("leader"), f.state, std::nullopt, false)));
    auto follower = testing::start(
        f.io, query_core::execute_query(request_named("follower"), f.state, std::nullopt, c.follower_skips_cache));
    testing::settle(f.io);
    ASSERT_FALSE(*leader);
    ASSERT_FALSE(*follower);
    if (c.cached == Cached::FreshDuring) f.put("q", {{"kept", 0.4f}});
    token.cancel();
    testing::settle(f.io);
    ASSERT_TRUE(*leader && *follower);
    EXPECT_FALSE(**leader);  // ended by the cancellation, without an outcome

    const auto& out = **follower;
    const auto& m = *f.state.metrics;
    const bool cached = c.cached != Cached::Nothing;
    if (cached) {
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.cache_status, CacheStatus::Frozen);
      ASSERT_TRUE(out.entry());
      EXPECT_EQ(results_of(out).at(0).id, "kept");
    } else {
      EXPECT_EQ(out.status, 502);
    }
    EXPECT_EQ(up->calls(), 1);  // the leader's one attempt
    EXPECT_EQ(m.upstream_requests.get(), 1u);
    EXPECT_EQ(m.coalesced_requests.get(), 1u);
    EXPECT_EQ(m.requests_total.get(), cached ? 1u : 0u);
    EXPECT_EQ(m.cache_frozen.get(), cached ? 1u : 0u);
    EXPECT_EQ(m.cache_hits.get(), 0u);
    EXPECT_EQ(m.cache_misses.get(), 0u);
    EXPECT_EQ(m.latency_count(), 1u);  // the follower's; the cancelled leader recorded none
    EXPECT_EQ(f.state.query_stats->size(), 0u);
    EXPECT_EQ(f.state.contexts->counters("global")->hits, 0u);
    EXPECT_EQ(f.state.contexts->counters("global")->misses, 0u);
    EXPECT_EQ(f.state.contexts->counters("global")->queries, 0u);
    EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
    EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  }
}

TEST(QueryRoad, FollowersOfAFailedOrBrokenLeaderNeverHang) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "exception" : "error");
    RoadFixture f;  // before the gate: the gate's timer must go before the executor does
    Gate gate;
    Step step = Step::fail(ProxyError::parse("x")).held(gate);
    step.throws = throws;
    f.state.retry.max_retries = 0;
    auto up = std::make_shared<FakeUpstream>();
    up->script({std::move(step)});
    f.use_pool({{"a", up}});
    auto leader = f.start_query("q");
    auto follower = f.start_query("q");
    testing::settle(f.io);
    gate.open();
    testing::settle(f.io);
    ASSERT_TRUE(*leader && *follower);
    EXPECT_EQ((*leader)->status, 502);
    EXPECT_EQ((*follower)->status, 502);
    EXPECT_EQ(up->calls(), 1);
    EXPECT_EQ(f.state.coalescer->open_flights(), 0u);
    EXPECT_EQ(f.state.active_requests->active_count(), 0u);
  }
}

TEST(QueryRoad, GlobalConnectionLimitRefusesWithoutCallingUpstream) {
  RoadFixture f(1);
  f.state.retry.max_retries = 0;
  Gate gate;
  auto up = std::make_shared<FakeUpstream>(Step::ok(answer({{"doc", 0.8f}})).held(gate));
  f.use_pool({{"a", up}});
  auto first = f.start_query("one");
  testing::settle(f.io);
  auto second = f.start_query("two");
  testing::settle(f.io);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->status, 502);
  EXPECT_EQ(up->calls(), 1);
  gate.open();
  testing::settle(f.io);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->status, 200);
}

TEST(QueryRoad, CascadeWithoutAnySuccessIsAFailureNotAnEmptyAnswer) {
  struct Case {
    const char* name;
    std::size_t max_depth;
  };
  for (const Case c : {Case{"depth limit", 1}, Case{"exhausted", 5}, Case{"depth zero", 0}}) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    f.state.retry.max_retries = 0;
    config::CascadeConfig cfg;
    cfg.max_cascade_depth = c.max_depth;
    f.use_cascade({{"a", std::make_shared<FakeUpstream>(Step::fail(ProxyError::timeout()))},
                   {"b", std::make_shared<FakeUpstream>(Step::fail(ProxyError::timeout())), {.priority = 1}}},
                  cfg);
    auto out = f.query("q");
    EXPECT_EQ(out.status, 502);
    EXPECT_EQ(f.state.cache->len(), 0u);
    EXPECT_EQ(f.state.breaker->failure_count(), 1u);
  }
}

TEST(QueryRoad, CascadeAnswerIsServedAsMiss) {
  RoadFixture f;
  f.use_cascade({{"a", std::make_shared<FakeUpstream>(Step::ok(answer({{"hit", 0.9f}})))}});
  auto out = f.query("q");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(results_of(out).at(0).upstream_id, "a");
  EXPECT_FALSE(response_of(out).generated_at);
  EXPECT_EQ(f.state.metrics->cascade_success.get(), 1u);
}

TEST(QueryRoad, UnknownContextIsCreatedAndSelected) {
  RoadFixture f;
  auto req = RoadFixture::request("q", "research");
  auto out = testing::run(f.io, query_core::execute_query(req, f.state, std::nullopt, false));
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(f.state.contexts->current_name(), "research");
}


TEST(QueryRoad, InvalidResultsAreAnsweredButNotStored) {
  RoadFixture f;
  auto bad = testing::answer({{"content", 0.5f}});
  bad.results[0].id.clear();
  auto up = std::make_shared<FakeUpstream>(Step::ok(bad));
  f.use_pool({{"a", up}});
  for (int i = 0; i < 2; ++i) {
    auto out = f.query("q");
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(response_of(out).cache_status, CacheStatus::Miss);
  }
  EXPECT_EQ(up->calls(), 2);
  EXPECT_EQ(f.state.cache->len(), 0u);
  EXPECT_EQ(f.state.metrics->validation_errors.get(), 2u);
  EXPECT_EQ(f.state.query_stats->size(), 0u);
}

TEST(QueryRoad, ContextScopeFiltersTheAnswerBeforeItIsStored) {
  RoadFixture f;
  config::ProxyScopeConfig scope;
  scope.seeds = {"rust programming"};
  f.state.scope_ranker = std::make_shared<const proxy::ScopeRanker>(proxy::ScopeRanker::from_config(scope));
  f.use_pool({{"a", std::make_shared<FakeUpstream>(Step::ok(
                        answer({{"cooking pasta at home", 0.9f}, {"rust programming guide", 0.8f}})))}});
  auto out = f.query("q");
  ASSERT_EQ(out.status, 200);
  ASSERT_EQ(results_of(out).size(), 1u);
  EXPECT_EQ(results_of(out)[0].content, "rust programming guide");
  EXPECT_EQ(results_of(f.query("q")).size(), 1u);  // the stored entry is the scoped one
}


TEST(QueryRoad, FollowersOfAFailedLeaderShareItsFrozenAnswer) {
  RoadFixture f;
  f.state.retry.max_retries = 0;
  Gate gate;
  auto up = std::make_shared<FakeUpstream>(Step::fail(ProxyError::timeout()).held(gate));
  f.use_pool({{"a", up}});
  f.put("q", {{"old", 1.0f}});
  f.clock->advance(5000s);  // expired: the leader has to ask the upstream
  auto leader = f.start_query("q");
  auto follower = f.start_query("q");
  testing::settle(f.io);
  gate.open();
  testing::settle(f.io);
  ASSERT_TRUE(*leader && *follower);
  EXPECT_EQ((*leader)->cache_status, CacheStatus::Frozen);
  ASSERT_TRUE((*follower)->shared());
  const auto& shared = **(*follower)->shared();
  EXPECT_EQ(shared.cache_status, CacheStatus::Frozen);
  EXPECT_EQ(shared.miss_reason, MissReason::NotInCache);  // the entry's stored reason
  EXPECT_EQ(shared.results.at(0).content, "old");
  EXPECT_EQ(f.state.metrics->requests_total.get(), 2u);  // the leader's two; the follower adds none
  EXPECT_EQ(f.state.metrics->cache_frozen.get(), 1u);
}

}  // namespace
}  // namespace quorvane::server
