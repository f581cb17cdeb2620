/*
 * Tests ProxyConfig's own methods on default-constructed records. check_keys returns the first
 * failing key's message, or nullopt when all pass. promote_legacy_upstream turns upstream_url into
 * a one-entry pool only when the pool is empty. effective_ttl_jitter clamps the configured jitter.
 */
#include "config/proxy_config.h"

#include <gtest/gtest.h>


#include <cmath>
#include <functional>

namespace quorvane::config {
namespace {

TEST(ProxyConfigChecks, FirstFailingKey) {
  struct Case {
    const char* what;
    std::function<void(ProxyConfig&)> edit;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"empty", [](auto&) {}, std::nullopt},
      {"bare http://", [](auto& p) { p.upstream_url = "http://"; }, std::nullopt},
      {"capital scheme", [](auto& p) { p.upstream_url = "HTTPS://x"; },
       "proxy.upstream_url: must start with http(s)://, got 'HTTPS://x'"},
      {"empty url", [](auto& p) { p.upstream_url = ""; }, "proxy.upstream_url: must start with http(s)://, got ''"},
      {"url before fresh", [](auto& p) { p.upstream_url = "ftp://x"; p.fresh_duration_secs = 0; },
       "proxy.upstream_url: must start with http(s)://, got 'ftp://x'"},
      {"timeout 0", [](auto& p) { p.upstream_timeout_secs = 0; }, "proxy.upstream_timeout_secs must be 1..=300, got 0"},
      {"timeout 301", [](auto& p) { p.upstream_timeout_secs = 301; },
       "proxy.upstream_timeout_secs must be 1..=300, got 301"},
      {"timeout 300", [](auto& p) { p.upstream_timeout_secs = 300; }, std::nullopt},
      {"max_entries 0", [](auto& p) { p.max_entries = 0; p.stale_duration_secs = 0; }, "proxy.max_entries must be > 0"},
      {"fresh 0", [](auto& p) { p.fresh_duration_secs = 0; p.refresh_interval_secs = 0; },
       "proxy.fresh_duration_secs must be > 0"},
      {"stale 0", [](auto& p) { p.stale_duration_secs = 0; }, "proxy.stale_duration_secs must be > 0"},
      {"refresh 0", [](auto& p) { p.refresh_interval_secs = 0; }, "proxy.refresh_interval_secs must be > 0"},
      {"stale shorter than fresh", [](auto& p) { p.fresh_duration_secs = 10; p.stale_duration_secs = 1; },
       std::nullopt},
      {"no global connections", [](auto& p) { p.max_global_connections = 0; }, std::nullopt},
  };
  for (const auto& c : cases) {
    ProxyConfig p;
    c.edit(p);
    // nullopt means every key passed; otherwise the optional holds the first failure's text.
    EXPECT_EQ(p.check_keys(), c.message) << c.what;
  }
}

TEST(ProxyConfigChecks, LegacyUpstreamPromotion) {
  ProxyConfig p;
  p.upstream_url = "http://h";
  p.promote_legacy_upstream();
  ASSERT_EQ(p.upstreams.size(), 1u);
  EXPECT_EQ(p.upstreams[0].id, "default");
  EXPECT_EQ(p.upstreams[0].url, "http://h");
  // The promoted entry copies upstream_timeout_secs, which is unset here, so its timeout stays
  // nullopt.
  EXPECT_EQ(p.upstreams[0].timeout_secs, std::nullopt);
  // Promotion keeps the legacy URL as well as adding the pool entry.
  EXPECT_EQ(p.upstream_url, "http://h");
  p.promote_legacy_upstream();  // a pool already exists: nothing changes
  EXPECT_EQ(p.upstreams.size(), 1u);

  ProxyConfig timed;
  timed.upstream_url = "http://h";
  timed.upstream_timeout_secs = 7;
  timed.promote_legacy_upstream();
  ASSERT_EQ(timed.upstreams.size(), 1u);
  // An explicit upstream_timeout_secs of 7 is carried onto the entry.
  EXPECT_EQ(timed.upstreams[0].timeout_secs, 7u);

  ProxyConfig q;
  q.upstream_url = "http://h";
  q.upstream_timeout_secs = 7;
  // With a pool already present, neither the url nor the timeout of 7 is added, and the existing
  // entry is left as it was.
  q.upstreams.push_back(UpstreamEndpointConfig{.id = "a", .url = "http://a"});
  q.promote_legacy_upstream();
  ASSERT_EQ(q.upstreams.size(), 1u);
  EXPECT_EQ(q.upstreams[0].id, "a");
}

TEST(ProxyConfigChecks, JitterClampIgnoresNaN) {
  // Unset gives 0.1, -0.5 clamps to 0, and 7 clamps to 1. NaN becomes 0 rather than passing
  // through, and infinity clamps to 1.
  const std::pair<std::optional<float>, float> cases[] = {
      {std::nullopt, 0.1f}, {-0.5f, 0.0f}, {7.0f, 1.0f}, {0.25f, 0.25f}, {std::nanf(""), 0.0f}, {INFINITY, 1.0f}};
  for (const auto& [given, used] : cases) {
    ProxyConfig p;
    p.ttl_jitter_percent = given;
    // Exact float equality holds because each expected value is a clamp bound or the given value
    // returned unchanged.
    EXPECT_EQ(p.effective_ttl_jitter(), used);
  }
}

}  // namespace
}  // namespace quorvane::config
