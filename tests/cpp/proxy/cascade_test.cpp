/*
 * Tests the cascade that tries search upstreams in priority order until one answer is good enough.
 * They cover how a result list is turned into a confidence, how a run ends, and fused tiers whose
 * legs run together and are merged by rank. The fixture keeps shared metrics, a manual clock and
 * editable settings. Each `run` call builds a new `Cascade` from a pool of fake upstreams on that
 * clock, then drives `run_cascade` on the io_context until it finishes. Fake upstreams move the
 * clock by their `takes` delay, so the time limits are deterministic.
 */
#include "proxy/cascade.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "support/pool_fixture.h"
#include "support/run.h"

namespace quorvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answer;
using testing::FakeUpstream;
using testing::Member;
using testing::Step;

constexpr auto kText = UpstreamType::FullTextSearch;
constexpr auto kVector = UpstreamType::VectorDatabase;

// Because `run` builds a new Cascade on every call, a test can change `settings` between cases and
// the next run picks the change up.
struct CascadeRun : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ProxyMetrics> metrics = std::make_shared<ProxyMetrics>();
  config::CascadeConfig settings;

  // The single result's content is "c" followed by the score as text, so two members with equal
  // scores give equal content. `takes` is measured on the shared manual clock.
  std::shared_ptr<FakeUpstream> up(float score, std::chrono::nanoseconds takes = 0ns) {
    return std::make_shared<FakeUpstream>(Step::ok(answer({{"c" + std::to_string(score), score}})).taking(takes),
                                          clock);
  }
  std::shared_ptr<FakeUpstream> failing() {
    return std::make_shared<FakeUpstream>(Step::fail(ProxyError::timeout()), clock);
  }
  // The default request has no top_k, so fused results fall back to the cap of ten checked in
  // FusedListIsCutToTopKOrTen.
  CascadeOutcome run(const std::vector<Member>& members, ProxyRequest req = {.query = "q"}) {
    auto c = std::make_shared<Cascade>(Cascade{metrics, testing::make_pool(members, clock), settings, clock});
    return testing::run(io, cascade::run_cascade(c, req));
  }
};

// Full-text scores are divided by 100 (85 gives 0.85), and the highest score counts (50, 90, 10
// gives 0.9). Results are clamped to [0, 1], so 3.0 gives 1.0 and -4 gives 0. An empty list gives
// 0, a NaN score is skipped, and an Unknown kind is not scaled.
TEST(CascadeConfidence, NormalisesFullTextScoresAndClamps) {
  struct Case {
    std::vector<float> scores;
    UpstreamType kind;
    float want;
  };
  const Case cases[] = {{{85}, kText, 0.85f},    {{0.65f}, kVector, 0.65f}, {{0.2f, 3.0f}, kVector, 1.0f},
                        {{-4}, kVector, 0.0f},   {{}, kVector, 0.0f},        {{50, 90, 10}, kText, 0.9f},
                        {{0.9f}, UpstreamType::Unknown, 0.9f},
                        {{std::numeric_limits<float>::quiet_NaN(), 0.8f}, kVector, 0.8f}};
  for (const auto& c : cases) {
    std::vector<SearchResult> rs;
    for (float s : c.scores) rs.push_back(SearchResult{.score = s});
    EXPECT_FLOAT_EQ(cascade::confidence(rs, c.kind), c.want);
  }
}

// The two priority-0 members are tried in listed order. "low" scores 0.5, below the default
// threshold, and the full-text 85 becomes 0.85, which satisfies. The priority-1 member is never
// reached, and the depth total counts the two calls.
TEST_F(CascadeRun, StopsAtFirstSatisfyingMemberInPriorityOrder) {
  auto low = up(0.5f), text = up(85), never = up(0.99f);
  auto out = run({{"never", never, {.priority = 1}},
                  {"low", low, {.priority = 0, .upstream_type = kVector}},
                  {"text", text, {.priority = 0, .upstream_type = kText}}});
  EXPECT_EQ(out.kind, CascadeOutcomeKind::Satisfied);
  EXPECT_EQ(out.tried, (std::vector<std::string>{"low", "text"}));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].upstream_id, "text");
  EXPECT_EQ(never->calls(), 0);
  EXPECT_EQ(metrics->cascade_success.get(), 1u);
  EXPECT_EQ(metrics->cascade_depth_total.get(), 2u);
  EXPECT_FALSE(out.failed());
}

// Confidences are 0.3, 0.5 and 0.4, so no member satisfies, and the best answer kept is "b" at
// 0.5. A run counts as failed only when nothing is kept. Depth 0 stops before any call, and depth
// 2 stops after "a" and "b". Each member returns one result, so min_results 2 can never be met.
TEST_F(CascadeRun, EndingsAndWhetherTheRoadCountsThemAsFailure) {
  struct Case {
    const char* name;
    std::size_t max_depth;
    std::size_t min_results;
    bool members_fail;
    CascadeOutcomeKind want;
    std::size_t want_results;
    bool want_failed;
  };
  const Case cases[] = {
      {"depth 0 ends at once", 0, 1, false, CascadeOutcomeKind::DepthLimit, 0, true},
      {"depth reached with best kept", 2, 1, false, CascadeOutcomeKind::DepthLimit, 1, false},
      {"depth reached, every call failed", 2, 1, true, CascadeOutcomeKind::DepthLimit, 0, true},
      {"exhausted with best kept", 9, 1, false, CascadeOutcomeKind::Exhausted, 1, false},
      {"exhausted, every call failed", 9, 1, true, CascadeOutcomeKind::Exhausted, 0, true},
      {"too few results never satisfy", 9, 2, false, CascadeOutcomeKind::Exhausted, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.max_cascade_depth = c.max_depth;
    settings.min_results = c.min_results;
    auto mk = [&](float s) { return c.members_fail ? failing() : up(s); };
    auto out = run({{"a", mk(0.3f), {.priority = 0}}, {"b", mk(0.5f), {.priority = 1}}, {"c", mk(0.4f), {.priority = 2}}});
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(out.results.size(), c.want_results);
    EXPECT_EQ(out.failed(), c.want_failed);
    if (c.want_results == 1 && !c.members_fail) {
      EXPECT_EQ(out.results[0].upstream_id, "b");  // best confidence
    }
  }
}

// The limit is checked before starting a member and never interrupts a call. The slow member moves
// the clock to 150 ms, past the 100 ms limit, so "next" is skipped. elapsed_ms reports the full
// 150.
TEST_F(CascadeRun, TimeLimitIsCheckedBeforeEachMember) {
  settings.cascade_timeout_ms = 100;
  auto slow = up(0.1f, 150ms), next = up(0.99f);
  auto out = run({{"slow", slow, {.priority = 0}}, {"next", next, {.priority = 1}}});
  EXPECT_EQ(out.kind, CascadeOutcomeKind::TimedOut);
  EXPECT_EQ(next->calls(), 0);
  EXPECT_EQ(out.elapsed_ms, 150u);
  EXPECT_EQ(metrics->cascade_timeout.get(), 1u);
  EXPECT_TRUE(out.failed());
}

// Members that share the default priority form one tier. The gate holds all three legs, so seeing
// three in flight proves they started together. Under RRF, "y" ranks in both lists and so heads
// the merge, and top_k 2 cuts the merged list. One report is kept per leg, and depth counts all
// three legs. The dead leg's failure is recorded on its pool member.
TEST_F(CascadeRun, FusedTierRunsLegsConcurrentlyAndMergesByRank) {
  settings.fusion_method = config::FusionMethod::Rrf;
  testing::Gate gate;
  auto a = std::make_shared<FakeUpstream>(Step::ok(answer({{"x", 0.4f}, {"y", 0.3f}})).held(gate), clock);
  auto b = std::make_shared<FakeUpstream>(Step::ok(answer({{"y", 0.9f}, {"z", 0.2f}})).held(gate), clock);
  auto dead = std::make_shared<FakeUpstream>(Step::fail(ProxyError::timeout()).held(gate), clock);
  auto later = up(0.99f);
  auto c = std::make_shared<Cascade>(Cascade{
      metrics, testing::make_pool({{"a", a}, {"b", b}, {"dead", dead}, {"later", later, {.priority = 5}}}, clock),
      settings, clock});
  const ProxyRequest request{.top_k = 2, .query = "q"};
  auto run = testing::start(io, cascade::run_cascade(c, request));
  testing::settle(io);
  EXPECT_EQ(a->in_flight() + b->in_flight() + dead->in_flight(), 3);  // all legs at once
  gate.open();
  testing::settle(io);
  ASSERT_TRUE(*run);
  const CascadeOutcome& out = **run;
  EXPECT_EQ(out.kind, CascadeOutcomeKind::Satisfied);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].content, "y");
  EXPECT_EQ(out.results[0].upstream_id, "b");  // the higher-scored appearance is kept
  EXPECT_EQ(out.reports.size(), 3u);
  EXPECT_EQ(later->calls(), 0);
  EXPECT_EQ(metrics->cascade_depth_total.get(), 3u);
  EXPECT_EQ(c->pool->members()[2]->failures.load(), 1u);
}

// The slow leg moves the clock to 150 ms. The two legs that yield finish after that, so their
// answers are dropped. What follows depends on whether another tier exists and on how the depth
// compares with the three legs already started.
TEST_F(CascadeRun, TimeLimitSeenInsideAFusedTier) {
  struct Case {
    const char* name;
    bool later_tier;
    std::uint64_t max_depth;
    CascadeOutcomeKind want;
    std::uint64_t want_timeouts, want_depth_total;
  };
  const Case cases[] = {
      // The loop finds no further tier, so the run is exhausted, not timed out.
      {"last tier", false, 9, CascadeOutcomeKind::Exhausted, 0, 0},
      // Every started leg counts towards the depth, also the aborted ones.
      {"depth counts aborted legs", true, 3, CascadeOutcomeKind::DepthLimit, 0, 3},
      {"next tier sees the time", true, 4, CascadeOutcomeKind::TimedOut, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Metrics are replaced for each case because the counters accumulate across runs.
    metrics = std::make_shared<ProxyMetrics>();
    settings.fusion_method = config::FusionMethod::Rrf;
    settings.cascade_timeout_ms = 100;
    settings.max_cascade_depth = c.max_depth;
    auto slow_first = up(0.99f, 150ms);
    auto late = [&] {
      Step s = Step::ok(answer({{"late", 0.99f}}));
      // The leg resumes five times before answering, so it finishes after the slow leg has pushed
      // the clock past the limit.
      s.yields = 5;
      return std::make_shared<FakeUpstream>(std::move(s), clock);
    };
    auto next = up(0.99f);
    std::vector<Member> members = {{"a", slow_first}, {"b", late()}, {"c", late()}};
    if (c.later_tier) members.push_back({"d", next, {.priority = 1}});
    auto out = run(members);
    EXPECT_EQ(out.kind, c.want);
    EXPECT_TRUE(out.tried.empty());  // the leg seen after the limit is discarded
    EXPECT_TRUE(out.results.empty());
    EXPECT_EQ(next->calls(), 0);
    EXPECT_EQ(metrics->cascade_timeout.get(), c.want_timeouts);
    EXPECT_EQ(metrics->cascade_depth_total.get(), c.want_depth_total);
    EXPECT_TRUE(out.failed());
  }
}

// Two legs each return six distinct hits, twelve in total. top_k 0 still yields one result, a
// missing top_k yields ten, and 3 yields three.
TEST_F(CascadeRun, FusedListIsCutToTopKOrTen) {
  struct Case {
    std::optional<std::uint64_t> top_k;
    std::size_t want;
  };
  settings.fusion_method = config::FusionMethod::Rrf;
  for (const auto& c : {Case{0, 1}, Case{std::nullopt, 10}, Case{3, 3}}) {
    auto many = [](const std::string& prefix) {
      std::vector<std::pair<std::string, float>> hits;
      for (int i = 0; i < 6; ++i) hits.emplace_back(prefix + std::to_string(i), 0.9f);
      return std::make_shared<FakeUpstream>(Step::ok(answer(hits)));
    };
    auto out = run({{"a", many("a")}, {"b", many("b")}}, {.top_k = c.top_k, .query = "q"});
    EXPECT_EQ(out.kind, CascadeOutcomeKind::Satisfied);
    EXPECT_EQ(out.results.size(), c.want);
  }
}

// Neither 0.5 answer satisfies, so the run is exhausted. The later answer with equal confidence
// does not replace the one already kept.
TEST_F(CascadeRun, EqualConfidenceKeepsTheFirstBest) {
  auto first = up(0.5f), second = up(0.5f);
  auto out = run({{"first", first}, {"second", second, {.priority = 1}}});
  EXPECT_EQ(out.kind, CascadeOutcomeKind::Exhausted);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].upstream_id, "first");
}

// The only member is disabled, but since none is available the cascade still calls it.
TEST_F(CascadeRun, UnavailableMembersAreTriedWhenNoneIsAvailable) {
  auto a = up(0.9f);
  auto out = run({{"a", a, {.enabled = false}}});
  EXPECT_EQ(out.kind, CascadeOutcomeKind::Satisfied);
  EXPECT_EQ(a->calls(), 1);
}

}  // namespace
}  // namespace quorvane::proxy
