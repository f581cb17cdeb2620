// Status routes and the Prometheus writer on a state built by hand with a manual clock: the
// figures whose edges are hard to reach through a running engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy/server/status/figures.h"
#include "proxy/json_out.h"
#include "proxy/server/status/prometheus.h"
#include "proxy/server/status/routes.h"
#include "support/fake_upstream.h"

namespace quorvane::server {
namespace {

// The state's clock is a ManualClock shared with this fixture, so time moves only when a test
// calls clock->advance, and window edges can be hit exactly.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  AppState state;

  explicit Fixture(std::vector<std::string> members = {}) {
    config::ProxyConfig cfg;
    for (const auto& m : members) {
      config::UpstreamEndpointConfig e;
      e.id = m;
      e.url = "http://127.0.0.1:1";
      cfg.upstreams.push_back(e);
    }
    auto made = build_app_state(
        cfg,
        [](const config::UpstreamEndpointConfig& e) -> Result<proxy::EntryRef, std::string> {
          return std::make_shared<proxy::UpstreamEntry>(e.id, std::make_shared<testing::FakeUpstream>());
        },
        clock);
    // A constructor cannot use ASSERT, so a failed build is only flagged here and the tests then
    // fail on the state left behind.
    EXPECT_TRUE(made.ok());
    state = std::move(made).value();
  }

  void store(const std::string& key_text, std::size_t results = 1) {
    proxy::QueryResponse r;
    for (std::size_t i = 0; i < results; ++i) r.results.push_back({"doc" + std::to_string(i), 0.5f, "c", nullptr, {}});
    state.cache->insert(proxy::CacheKey::of_normalized(key_text), key_text, r, state.owner_name, "global");
  }
};

// Throws on a body that is not JSON, which fails the calling test.
nlohmann::json body(const status::Answer& a) { return nlohmann::json::parse(a.body); }

TEST(JsonOut, WritesCompactEscapedTextAndNumbersInTheRoutesForms) {
  proxy::JsonOut j;
  j.begin_object().field("s", std::string_view("q\"\\\n\t\x01</b>")).field("bad", std::string_view("a\xff"));
  // Doubles always carry a fraction (0 gives 0.0, 2 gives 2.0), 1/3 prints 16 digits, NaN becomes
  // null, and the largest uint64 and a negative int64 print exactly.
  j.key("nums").begin_array().num(0).num(0.75).num(1.0 / 3).num(2).num(std::nan("")).u64(18446744073709551615ull);
  j.i64(-5).end_array().key("e").begin_object().end_object().key("n").null().end_object();
  EXPECT_EQ(j.text(),
            R"({"s":"q\"\\\n\t\u0001</b>","bad":"a)" "\xEF\xBF\xBD" R"(","nums":[0.0,0.75,0.3333333333333333,2.0,null,)"
            R"(18446744073709551615,-5],"e":{},"n":null})");
}

TEST(JsonOut, MultiByteTextBetweenEscapesIsCopiedAsItIs) {
  struct Case {
    std::string_view in, want;
  };
  // In the third case E2 82 is a three-byte sequence cut short: both bytes become one U+FFFD, and
  // the quote after them is still escaped.
  const Case cases[] = {
      {"\xC3\xA9\"\xC3\xBC\n", "\"\xC3\xA9\\\"\xC3\xBC\\n\""},
      {"ab\xE2\x82\xAC", "\"ab\xE2\x82\xAC\""},
      {"ok\xE2\x82\"x", "\"ok\xEF\xBF\xBD\\\"x\""},  // a cut sequence, then an escape
      {"\xF0\x9F\x98\x80\t", "\"\xF0\x9F\x98\x80\\t\""},
  };
  for (const auto& c : cases) {
    std::string out;
    proxy::append_json_text(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

TEST(Percentiles, NearestRank) {
  struct Case {
    std::vector<std::uint64_t> sorted;
    double q;
    std::uint64_t want;
  };
  // Nearest rank takes rank ceil(q·n): for three values, q 0.5 gives rank 2, which is 20, and q
  // 0.95 gives rank 3, which is 30. One value answers every q, and an empty list gives 0.
  const Case cases[] = {{{10, 20, 30}, 0.5, 20}, {{10, 20, 30}, 0.95, 30}, {{10, 20, 30}, 0.99, 30},
                        {{7}, 0.5, 7},           {{7}, 0.99, 7},          {{}, 0.5, 0}};
  for (const auto& c : cases) EXPECT_EQ(status::nearest_rank(c.sorted, c.q), c.want);
}

TEST(HealthRoute, ErrorRateAboveOneTenthDegrades) {
  // 3 failures in 20 is 0.15, above one tenth, so the status is degraded; 2 in 20 is exactly 0.1,
  // so it stays ok.
  for (auto [failures, word] : {std::pair{3, "degraded"}, std::pair{2, "ok"}}) {
    Fixture f;
    f.state.metrics->upstream_requests.add(20);
    f.state.metrics->upstream_failures.add(failures);
    EXPECT_EQ(body(status::serve_health(f.state))["status"], word);
  }
  Fixture f;
  f.store("one");
  auto ready = status::serve_ready(f.state);
  EXPECT_EQ(ready.status, 200u);
  // With no pool members, upstream_reachable and pool_healthy_count are null, and one cached entry
  // is enough to be ready.
  EXPECT_EQ(ready.body, R"({"ready":true,"cache_populated":true,"upstream_reachable":null,"pool_healthy_count":null,"reason":null})");
}

TEST(HealthRoute, OfflineMemberWithAndWithoutCache) {
  Fixture f({"a"});
  for (int i = 0; i < 3; ++i) f.state.pool->members()[0]->record_failure();
  const auto h = body(status::serve_health(f.state));
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["upstream_healthy"], false);
  EXPECT_EQ(h["pool_health"].dump(), R"({"degraded":0,"healthy":0,"offline":1,"total":1})");
  // Ready fails only while the upstream is unreachable and the cache is empty; storing one entry
  // below turns it to 200 while upstream_reachable stays false.
  auto ready = status::serve_ready(f.state);
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(body(ready)["reason"], "Upstream unreachable and cache is empty");
  EXPECT_EQ(body(ready)["pool_healthy_count"], 0);
  f.store("q");
  ready = status::serve_ready(f.state);
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(body(ready)["upstream_reachable"], false);
}

TEST(CacheRoutes, FreshnessByAgeTextCutAndGroups) {
  Fixture f;
  f.state.cache->set_windows(std::chrono::seconds(10), std::chrono::seconds(5));
  f.store(std::string(200, 'x'));
  std::string wide;
  // The query text is cut to 120 characters without splitting one: 120 bytes of the 200 'x', and
  // 240 bytes of the 260-byte é text.
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";  // é, two bytes each
  f.store(wide, 3);
  f.clock->advance(std::chrono::seconds(10));  // exactly the fresh window: stale here, jitter or not
  auto entries = body(cache::serve_cache_entries(f.state));
  ASSERT_EQ(entries["total"], 2);
  for (const auto& e : entries["entries"]) {
    EXPECT_EQ(e["freshness"], "stale");
    const auto text = e["query_text"].get<std::string>();
    EXPECT_TRUE(text == std::string(120, 'x') || text == wide.substr(0, 240)) << text;
    EXPECT_EQ(e["hash"].get<std::string>().size(), 64u);
  }
  // At 15 s both entries are past the 10 s fresh window plus the 5 s stale window, so both count
  // as expired.
  f.clock->advance(std::chrono::seconds(5));
  auto groups = body(cache::serve_cache_upstreams(f.state));
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[f.state.owner_name];
  EXPECT_EQ(g["total"], 2);
  EXPECT_EQ(g["expired"], 2);
  EXPECT_GT(g["memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(cache::serve_cache_integrity(f.state).body, R"({"total":2,"valid":2,"invalid":0,"missing_hash":0})");
}

TEST(QueryStatsRoute, HotRowsAndAverages) {
  Fixture f;
  // "q" has 2 hits in 3 calls and latencies of 1, 2 and 4 ms. The average, 7/3 ms, is reported
  // rounded to 2.333.
  f.state.query_stats->record("q", false, std::chrono::microseconds(1000));
  f.state.query_stats->record("q", true, std::chrono::microseconds(2000));
  f.state.query_stats->record("q", true, std::chrono::microseconds(4000));
  // Each t_i is recorded 11 − i times, so t0 leads with 11, while t9 (2) and t10 (1) fall below
  // "q" (3) and out of the ten kept.
  for (int i = 0; i < 11; ++i) {
    for (int n = 0; n < 11 - i; ++n) f.state.query_stats->record("t" + std::to_string(i), false, {});
  }
  const auto q = body(status::serve_query_stats(f.state));
  ASSERT_EQ(q["hot_queries"].size(), 10u);
  EXPECT_EQ(q["hot_queries"][0]["query"], "t0");
  EXPECT_EQ(q["hot_queries"][9]["count"], 3);  // t9 has 2 and "q" 3: "q" is the tenth
  bool saw_q = false;
  for (const auto& r : q["hot_queries"]) {
    if (r["query"] != "q") continue;
    saw_q = true;
    EXPECT_NEAR(r["hit_rate"].get<double>(), 2.0 / 3, 1e-12);
    EXPECT_DOUBLE_EQ(r["avg_latency_ms"].get<double>(), 2.333);
  }
  EXPECT_TRUE(saw_q);
}

TEST(ContextRoutes, CountersAndMissingContexts) {
  Fixture f;
  ASSERT_TRUE(f.state.contexts->create("c").ok());
  for (int i = 0; i < 3; ++i) f.state.contexts->record_hit("c");
  f.state.contexts->record_miss("c");
  // 3 hits and 1 miss give 4 queries and a hit rate of 0.75.
  EXPECT_EQ(context::serve_context_stats(f.state, "c").body,
            R"({"context":"c","hit_rate":0.75,"hits":3,"misses":1,"queries":4})");
  // The unknown name, quote included, is echoed verbatim inside the error text.
  const auto none = context::serve_context_stats(f.state, "no'such");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"Context 'no'such' not found"})");
}

TEST(PoolRoute, MembersStatusesAndRates) {
  Fixture f({"a", "b"});
  auto& a = *f.state.pool->members()[0];
  // Member a ends with 8 successes and 2 failures: a failure rate of 0.2, which reads degraded.
  // Member b's three failures make it offline and disabled.
  for (int i = 0; i < 7; ++i) a.record_success();
  a.record_failure();
  a.record_failure();
  a.record_success();
  for (int i = 0; i < 3; ++i) f.state.pool->members()[1]->record_failure();
  const auto p = body(status::serve_pool(f.state));
  EXPECT_EQ(p["upstreams"][0]["status"], "degraded");
  EXPECT_DOUBLE_EQ(p["upstreams"][0]["failure_rate"].get<double>(), 0.2);
  EXPECT_EQ(p["upstreams"][1]["status"], "offline");
  EXPECT_EQ(p["upstreams"][1]["enabled"], false);
  EXPECT_EQ(p["stats"]["offline_upstreams"], 1);
  EXPECT_EQ(p["stats"]["type_counts"]["unknown"], 2);
  EXPECT_EQ(p["upstreams"][0]["url"], "http://fake.invalid");
}

// The exposition writer alone, on figures set by hand.
TEST(CensusRoutes, StatsGradesFromKeptCountsAndTheExpositionGradesNothing) {
  Fixture f;
  f.state.cache->set_windows(std::chrono::seconds(10), std::chrono::seconds(5));
  // A 5 s step after each hundred entries leaves the hundreds aged 15, 10 and 5 s at the end:
  // expired, stale and fresh under windows of 10 s and 5 s.
  for (int i = 0; i < 300; ++i) {
    f.store("ctx:global:q" + std::to_string(i));
    if (i % 100 == 99) f.clock->advance(std::chrono::seconds(5));  // aged 15, 10 and 5 s
  }
  // census_steps counts the times entries are looked at to grade them; an unchanged count shows
  // the exposition read only kept counts.
  const auto graded = f.state.cache->census_steps();
  const auto text = status::serve_prometheus(f.state).body;
  EXPECT_NE(text.find("\nquorvane_cache_entries 300\n"), std::string::npos);
  EXPECT_NE(text.find("\nquorvane_cache_memory_bytes " + std::to_string(f.state.cache->bytes_in_use()) + "\n"),
            std::string::npos);
  EXPECT_EQ(f.state.cache->census_steps(), graded);  // no entry looked at
  const auto cache = body(status::serve_stats(f.state))["cache"];
  EXPECT_EQ(cache["total"], 300);
  EXPECT_EQ(cache["fresh"], 100);
  EXPECT_EQ(cache["stale"], 100);  // exactly 10 s old: stale
  EXPECT_EQ(cache["expired"], 100);  // exactly 15 s old: expired
  // The first stats call may grade each of the 300 entries once, and the second must add no steps
  // while no entry crosses a window.
  EXPECT_LE(f.state.cache->census_steps() - graded, 300u);  // each crossed once at most...
  const auto again = f.state.cache->census_steps();
  EXPECT_EQ(body(status::serve_stats(f.state))["cache"], cache);
  EXPECT_EQ(f.state.cache->census_steps(), again);  // ...and not again while nothing crosses
}

TEST(Prometheus, NumbersLabelsAndConditionalFamilies) {
  status::Scrape s;
  s.snap.requests_total = 1234;
  s.snap.cache_hit_rate = 1.0;
  s.snap.upstream_error_rate = 1.0 / 3;
  s.uptime_secs = 100;
  s.queue.max_size = 1000;
  s.contexts.push_back({"we\"ird\\\nname", 3, 1, 4, 0.75});
  const auto text = status::write_exposition(s);
  // 1234 requests over 100 s gives 12.34, printed with two decimals. A hit rate of 1.0 prints as
  // "1", and the label escapes the quote, backslash and newline.
  EXPECT_NE(text.find("\nquorvane_requests_per_second 12.34\n"), std::string::npos);
  EXPECT_NE(text.find("\nquorvane_cache_hit_rate 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nquorvane_upstream_error_rate 0.3333333333333333\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_context_hit_rate{context=\"we\\\"ird\\\\\\nname\"} 0.75\n"), std::string::npos);
  // With no latency samples and no agents, those families are left out entirely, HELP lines
  // included.
  EXPECT_NE(text.find("quorvane_cache_utilization 0\n# HELP quorvane_adaptive_timeout_seconds "), std::string::npos);
  EXPECT_EQ(text.find("quorvane_request_latency_seconds"), std::string::npos);
  EXPECT_EQ(text.find("quorvane_upstream_latency_seconds"), std::string::npos);
  EXPECT_EQ(text.find("quorvane_agent_"), std::string::npos);
  EXPECT_NE(text.find("quorvane_queue_max_size 1000\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  // Zero uptime prints 0.00 requests per second instead of dividing by zero.
  s.uptime_secs = 0;
  s.latency.sample_count = 1;
  s.adaptive.sample_count = 1;
  s.agents.push_back({"a", 0, 0, 0, 0, 0});
  const auto all = status::write_exposition(s);
  EXPECT_NE(all.find("\nquorvane_requests_per_second 0.00\n"), std::string::npos);
  std::size_t helps = 0;
  // Counting "# HELP" lines counts families: with samples and an agent present, 54 appear, which
  // is the 63 families less the 9 written only from a pool.
  for (std::size_t at = all.find("# HELP "); at != std::string::npos; at = all.find("# HELP ", at + 1)) ++helps;
  EXPECT_EQ(helps, 63u - 9u);  // every family but the pool's
}

TEST(Prometheus, PoolFamiliesEscapeMemberNames) {
  // Both members are of unknown type, so that count is 2. The quote in a member's name is escaped
  // in its label, and an untouched member's status reads 2.
  Fixture f({"plain", "quo\"te"});
  const auto text = status::serve_prometheus(f.state).body;
  EXPECT_NE(text.find("quorvane_upstream_requests_by_upstream{upstream=\"quo\\\"te\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_pool_upstreams_by_type{type=\"unknown\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_upstream_status{upstream=\"plain\"} 2\n"), std::string::npos);
}

TEST(Prometheus, BreakerPastItsOpenDurationReadsHalfOpen) {
  Fixture f;
  // 25 failures open the breaker; once 31 s pass, both readings report half open, the gauge as 1
  // and the circuit route as "half_open".
  for (int i = 0; i < 25; ++i) f.state.breaker->record_failure();
  ASSERT_EQ(f.state.breaker->state(), proxy::CircuitState::Open);
  f.clock->advance(std::chrono::seconds(31));
  EXPECT_NE(status::serve_prometheus(f.state).body.find("\nquorvane_circuit_state 1\n"), std::string::npos);
  EXPECT_EQ(body(status::serve_circuit(f.state))["state"], "half_open");
}

}  // namespace
}  // namespace quorvane::server
