/*
 * Tests that query_core::try_serve_fresh_hit gives a fresh cache hit the same outcome and the same
 * visible side effects as the full query road, and that it declines every other request without
 * moving anything. Trace captures metrics, context counters, query statistics, request counts and
 * the cached entry's access frequency. Each test compares traces across two identical Fixtures, or
 * before and after a declined call. Each Fixture wires a fake upstream, makes "global" current and
 * caches "rust" there. The last test checks that engine::try_fresh_hit takes a request number only
 * when it actually serves.
 */
#include <gtest/gtest.h>

#include "engine/run_query.h"
#include "proxy/server/query_core.h"
#include "support/road_fixture.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using proxy::CacheStatus;
using testing::FakeUpstream;
using testing::RoadFixture;

// Everything a road leaves behind that a caller could see.
struct Trace {
  // Kept whole and compared with the defaulted ==, so any counter one path moves and the other
  // does not fails the comparison.
  std::uint64_t requests = 0, hits = 0, stale = 0, misses = 0, invalid = 0, latencies = 0;
  std::uint64_t ctx_hits = 0, ctx_queries = 0;
  std::size_t contexts = 0;
  std::string current;
  std::uint64_t stat_count = 0, stat_hits = 0;
  std::uint64_t completed = 0;
  std::size_t active = 0;
  int frequency = 0;
  friend bool operator==(const Trace&, const Trace&) = default;
};

// The defaults name the entry Fixture caches, so a plain trace_of(f) follows that entry's
// frequency.
Trace trace_of(const RoadFixture& f, const std::string& q = "rust", const std::string& context = "global") {
  Trace t;
  const auto& m = *f.state.metrics;
  t.requests = m.requests_total.get();
  t.hits = m.cache_hits.get();
  t.stale = m.cache_stale.get();
  t.misses = m.cache_misses.get();
  t.invalid = m.validation_errors.get();
  t.latencies = m.latency_count();
  if (auto c = f.state.contexts->counters(context)) {
    t.ctx_hits = c->hits;
    t.ctx_queries = c->queries;
  }
  t.contexts = f.state.contexts->len();
  t.current = f.state.contexts->current_name();
  for (const auto& row : f.state.query_stats->snapshot()) {
    t.stat_count += row.count;
    t.stat_hits += row.hits;
  }
  t.completed = f.state.active_requests->total_completed();
  t.active = f.state.active_requests->active_count();
  const auto key = proxy::CacheKey::from_query(context, q).first;
  // The frequency is read by walking entries(), so taking the trace never changes what it
  // measures.
  for (const auto& [k, e] : f.state.cache->entries()) {  // get() would raise the frequency itself
    if (k == key) t.frequency = e->access_frequency;
  }
  return t;
}

struct Fixture {
  RoadFixture f;
  std::shared_ptr<FakeUpstream> up = std::make_shared<FakeUpstream>();
  int ids_taken = 0;
  // Counts every id handed out, so tests can require exactly one id per served request and none
  // per decline.
  std::function<std::string()> take_id = [this] { return "fast-" + std::to_string(++ids_taken); };

  Fixture() {
    f.use_pool({{"a", up}});
    (void)f.state.contexts->switch_to("global");
    // The clock advance in each test then decides whether this entry is fresh, stale or expired.
    f.put("rust", {{"cached", 1.0f}});
  }
  std::optional<QueryOutcome> fast(proxy::ProxyRequest r, std::optional<CallingAgent> agent = std::nullopt) {
    return query_core::try_serve_fresh_hit(r, f.state, agent, take_id);
  }
};

TEST(FreshHit, ServesExactlyAsTheRoadServesAFreshHit) {
  Fixture road, inline_;
  road.f.clock->advance(10s);
  inline_.f.clock->advance(10s);
  for (int i = 0; i < 3; ++i) {
    // Upper case and trailing spaces still hit, so both paths must reach the same cached key from
    // this text.
    auto full = road.f.query("RUST  ");
    auto served = inline_.fast(RoadFixture::request("RUST  "));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, full.status);
    EXPECT_EQ(served->cache_status, CacheStatus::Hit);
    EXPECT_EQ(served->cache_status, full.cache_status);
    EXPECT_EQ(served->took_ms, full.took_ms);
    ASSERT_TRUE(served->entry() && full.entry());
    EXPECT_EQ((*served->entry())->unpacked(), (*full.entry())->unpacked());
    // Compared after every round, so a difference in frequency or counts shows at the step where
    // it appears.
    EXPECT_EQ(trace_of(inline_.f), trace_of(road.f));
  }
  const Trace t = trace_of(inline_.f);
  EXPECT_EQ(t.requests, 3u);
  EXPECT_EQ(t.hits, 3u);
  EXPECT_EQ(t.ctx_hits, 3u);
  EXPECT_EQ(t.stat_hits, 3u);
  EXPECT_EQ(t.completed, 3u);
  EXPECT_EQ(t.active, 0u);
  EXPECT_EQ(inline_.ids_taken, 3);
  EXPECT_EQ(inline_.up->calls(), 0);
}

TEST(FreshHit, DeclinesEverythingButAFreshHitAndMovesNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::string context;
    std::chrono::seconds age;
    bool agent_refused;
  };
  // Each case fails a different check: text, top_k, context, agent access, or entry age and
  // presence.
  const Case cases[] = {
      {"blank text", " \n", "global", 10s, false},
      {"top_k above the limit", "", "global", 10s, false},
      {"unknown context", "rust", "research", 10s, false},
      {"agent without the context", "rust", "global", 10s, true},
      {"stale entry", "rust", "global", 400s, false},
      {"expired entry", "rust", "global", 4000s, false},
      {"absent entry", "python", "global", 10s, false},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.f.clock->advance(c.age);
    const Trace before = trace_of(fx.f);
    auto req = RoadFixture::request(c.text.empty() ? "rust" : c.text, c.context);
    // An empty text stands for "rust" with a top_k of 1001, which the case calls above the limit.
    if (c.text.empty()) req.top_k = 1001;
    std::optional<CallingAgent> agent;
    // This agent may only use "other", so it is refused "global".
    if (c.agent_refused) agent = CallingAgent{"bot", {"other"}};
    EXPECT_FALSE(fx.fast(req, agent)) << c.what;
    // A decline must leave every traced counter as it was.
    EXPECT_EQ(trace_of(fx.f), before) << c.what;
    EXPECT_EQ(fx.ids_taken, 0) << c.what;
    EXPECT_EQ(fx.up->calls(), 0) << c.what;
  }
}

TEST(FreshHit, AHitInAContextTheRegistryDoesNotKnowIsServedAsTheRoadServesIt) {
  // The road's context step creates the context and makes it current before the hit counts on
  // it, so a name dropped as old comes back with counters from zero.
  struct Case {
    const char* what;
    std::string context;
  };
  const Case cases[] = {{"dropped as old", "global"}, {"never used", "research"}};
  for (const auto& c : cases) {
    Fixture road, inline_;
    for (Fixture* fx : {&road, &inline_}) {
      auto [key, text] = proxy::CacheKey::from_query(c.context, "rust");
      fx->f.state.cache->insert(key, text, testing::answer({{"cached", 1.0f}}), "proxy-1", c.context);
      // Counted on the old "global" before it is dropped; the later ctx_hits of 1 shows a
      // recreated context starts from zero.
      ContextRegistry::count_hit(*fx->f.state.contexts->lookup("global"));  // counts that must not come back
      // Twelve newer contexts, each a millisecond apart, push the cached entry's context out of
      // the registry, as the assertion after the loop checks.
      for (int i = 0; i < 12; ++i) {
        fx->f.clock->advance(1ms);
        (void)fx->f.state.contexts->switch_to("other " + std::to_string(i));
      }
      ASSERT_FALSE(fx->f.state.contexts->lookup(c.context)) << c.what;
      fx->f.clock->advance(10s);
    }
    const Trace before = trace_of(inline_.f, "rust", c.context);
    // The road fixture runs the full execute_query directly, without the fast path, as the
    // reference.
    auto full = testing::run(road.f.io, query_core::execute_query(RoadFixture::request("rust", c.context), road.f.state,
                                                         std::nullopt, false));
    auto served = inline_.fast(RoadFixture::request("rust", c.context));
    ASSERT_TRUE(served) << c.what;
    EXPECT_EQ(full.cache_status, CacheStatus::Hit) << c.what;
    EXPECT_EQ(served->cache_status, CacheStatus::Hit) << c.what;
    const Trace t = trace_of(inline_.f, "rust", c.context);
    EXPECT_EQ(t, trace_of(road.f, "rust", c.context)) << c.what;
    EXPECT_EQ(t.ctx_hits, 1u) << c.what;
    EXPECT_EQ(t.ctx_queries, 1u) << c.what;
    EXPECT_EQ(t.current, c.context) << c.what;
    // Equal counts because one context is created while the oldest other one is dropped.
    EXPECT_EQ(t.contexts, before.contexts) << c.what;  // one made, the oldest other one dropped
    EXPECT_EQ(t.hits, before.hits + 1) << c.what;
    EXPECT_EQ(inline_.ids_taken, 1) << c.what;
  }
}

TEST(FreshHit, AnUnknownContextWithoutAFreshEntryIsLeftToTheRoad) {
  // Declined before anything moves: the context is not created, nothing becomes current.
  for (const auto age : {400s, 4000s}) {
    Fixture fx;
    for (int i = 0; i < 12; ++i) {
      fx.f.clock->advance(1ms);
      (void)fx.f.state.contexts->switch_to("other " + std::to_string(i));
    }
    ASSERT_FALSE(fx.f.state.contexts->lookup("global"));
    fx.f.clock->advance(age);
    const Trace before = trace_of(fx.f);
    const auto listed = fx.f.state.contexts->list().size();
    EXPECT_FALSE(fx.fast(RoadFixture::request("rust"))) << age.count();
    EXPECT_EQ(trace_of(fx.f), before) << age.count();
    EXPECT_FALSE(fx.f.state.contexts->lookup("global")) << age.count();
    EXPECT_EQ(fx.f.state.contexts->list().size(), listed) << age.count();
    EXPECT_EQ(fx.ids_taken, 0) << age.count();
  }
}

TEST(FreshHit, AnAllowedAgentIsServed) {
  Fixture fx;
  EXPECT_TRUE(fx.fast(RoadFixture::request("rust"), CallingAgent{"bot", {"global"}}));
  EXPECT_EQ(fx.ids_taken, 1);
}

TEST(FreshHit, EngineEntryTakesARequestNumberOnlyWhenItServes) {
  Fixture fx;
  rt::CancellationToken shutdown;
  const engine::EngineView view{fx.f.state, "global", shutdown};
  // Numbers taken by others since the previous look (each look takes one itself).
  auto numbers_taken = [last = engine::take_request_number()]() mutable {
    const auto now = engine::take_request_number();
    return now - std::exchange(last, now) - 1;
  };
  // Skipping the cache, or asking for an absent query, declines without taking a number.
  EXPECT_FALSE(engine::try_fresh_hit(view, {.query = "rust", .skip_cache = true}));
  EXPECT_FALSE(engine::try_fresh_hit(view, {.query = "python"}));
  EXPECT_EQ(numbers_taken(), 0u);
  auto served = engine::try_fresh_hit(view, {.query = "rust"});
  ASSERT_TRUE(served);
  EXPECT_EQ(engine::response_from_outcome(std::move(*served)).cache_status, CacheStatus::Hit);
  EXPECT_EQ(numbers_taken(), 1u);
  // After shutdown is cancelled, even the fresh "rust" entry is declined.
  shutdown.cancel();
  EXPECT_FALSE(engine::try_fresh_hit(view, {.query = "rust"}));
  EXPECT_EQ(numbers_taken(), 0u);
  // Only the single served call counts as a cache hit.
  EXPECT_EQ(fx.f.state.metrics->cache_hits.get(), 1u);
}

}  // namespace
}  // namespace quorvane::server
