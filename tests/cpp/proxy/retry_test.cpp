/*
 * Checks the retry policy's decisions and waits and the adaptive timeout's sample window.
 * should_retry answers from the error kind, the on_* switches and the attempt count against the
 * budget. delay turns an attempt number into a capped, jittered exponential wait that saturates
 * instead of wrapping. AdaptiveTimeout is fed microsecond samples through record, and the
 * assertions depend on call order because the timeout is recomputed only on every tenth sample.
 */
#include "proxy/retry.h"

#include <gtest/gtest.h>

#include "proxy/adaptive.h"

namespace quorvane::proxy {
namespace {

using namespace std::chrono_literals;

// The all_off column is false in every row, so even unavailable and embedding_failed errors stop
// being retried once the four switches are off; by default, statuses 500 to 599 and 429 are
// retried, while 404 and 600 are not.
TEST(RetryPolicy, ShouldRetryByKindAndSettings) {
  struct Case {
    ProxyError error;
    bool defaults;
    bool all_off;  // every on_* flag false
  };
  const Case cases[] = {
      {ProxyError::network("x"), true, false},
      {ProxyError::upstream(503, "busy"), true, false},
      {ProxyError::upstream(500, ""), true, false},
      {ProxyError::upstream(599, ""), true, false},
      {ProxyError::upstream(600, ""), false, false},
      {ProxyError::upstream(404, ""), false, false},
      {ProxyError::upstream(429, ""), true, false},
      {ProxyError::parse("x"), false, false},
      {ProxyError::timeout(), true, false},
      {ProxyError::not_configured(), false, false},
      {ProxyError::unavailable("Global connection limit reached"), true, false},
      {ProxyError::query_type_not_supported("x"), false, false},
      {ProxyError::embedding_required("x"), false, false},
      {ProxyError::embedding_failed("x"), true, false},
  };
  RetryPolicy on;
  RetryPolicy off;
  off.on_network_error = off.on_timeout = off.on_server_error = off.on_rate_limited = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(on.should_retry(c.error, 0), c.defaults);
    EXPECT_EQ(off.should_retry(c.error, 0), c.all_off);
    EXPECT_FALSE(on.should_retry(c.error, 3));  // budget spent
  }
  // A 429 is still retried with on_server_error off, so rate limiting answers to its own switch,
  // while a 503 then is not.
  RetryPolicy only_rate;
  only_rate.on_server_error = false;
  EXPECT_TRUE(only_rate.should_retry(ProxyError::upstream(429, ""), 0));
  EXPECT_FALSE(only_rate.should_retry(ProxyError::upstream(503, ""), 0));
  RetryPolicy none;
  none.max_retries = 0;
  EXPECT_FALSE(none.should_retry(ProxyError::network("x"), 0));
}

// Each expected value sits within 10% above initial × mult^(n−1): the bases for n = 1 to 5 are
// 100, 200, 400, 800 and 1600 ms, and for n = 1 the expected value is 106.18. Fixed expectations
// also mean the same n always gives the same wait.
TEST(RetryPolicy, DelaysFollowBackoffWithJitter) {
  struct Case {
    std::uint64_t initial, max;
    double mult;
    std::uint32_t n;
    double want_ms;
  };
  const Case cases[] = {
      {100, 10000, 2.0, 1, 106.18},  {100, 10000, 2.0, 2, 204.72}, {100, 10000, 2.0, 3, 434.16},
      {100, 10000, 2.0, 4, 837.76},  {100, 10000, 2.0, 5, 1614.40},
      {100, 150, 2.0, 2, 150.0 * (1 + 0.1 * 0.236)},  // capped, jitter on top of the cap
      {0, 10000, 2.0, 3, 0.0},                          // zero delay means no wait
  };
  for (const auto& c : cases) {
    RetryPolicy p;
    p.initial_delay_ms = c.initial;
    p.max_delay_ms = c.max;
    p.backoff_multiplier = c.mult;
    const double got = std::chrono::duration<double, std::milli>(p.delay(c.n)).count();
    EXPECT_NEAR(got, c.want_ms, 0.01) << "n=" << c.n;
  }
}

// 1e308 raised to the 199th power is an infinite double, so the result is the 50 ms cap with at
// most 10% on top, about 53 ms.
TEST(RetryPolicy, ExtremeSettingsSaturateInsteadOfOverflowing) {
  RetryPolicy p;
  p.initial_delay_ms = UINT64_MAX;
  p.max_delay_ms = UINT64_MAX;
  EXPECT_EQ(p.delay(1), std::chrono::nanoseconds::max());
  p.initial_delay_ms = 0;
  p.backoff_multiplier = 1e308;  // ∞ × 0 is NaN: the cap decides
  p.max_delay_ms = 50;
  const double capped_ms = std::chrono::duration<double, std::milli>(p.delay(200)).count();
  EXPECT_NEAR(capped_ms, 53.0, 1.0);
  p.initial_delay_ms = 100;
  EXPECT_GE(p.delay(UINT32_MAX), 50ms);
  EXPECT_LE(p.delay(UINT32_MAX), 55ms);
  p.jitter = 0.0f;
  EXPECT_EQ(p.delay(1), 50ms);
}

// Nine samples leave the 5 s starting value. The tenth recomputes twice the p99, clamped to 100 ms
// below and 30 s above: 2 × 10 ms rises to 100 ms, and 2 × 20 s falls to 30 s.
TEST(AdaptiveTimeout, RecomputesEveryTenthSampleAndClamps) {
  AdaptiveTimeout t;
  for (int i = 0; i < 9; ++i) t.record(10'000);
  EXPECT_EQ(t.current_timeout_us(), 5'000'000u);
  t.record(10'000);
  EXPECT_EQ(t.p99_us(), 10'000u);
  EXPECT_EQ(t.current_timeout_us(), 100'000u);  // 20 ms raised to the minimum
  for (int i = 0; i < 10; ++i) t.record(20'000'000);
  EXPECT_EQ(t.current_timeout_us(), 30'000'000u);
  for (int i = 0; i < 10; ++i) t.record(1'000'000);
  EXPECT_EQ(t.p99_us(), 20'000'000u);  // fewer than 100 samples: the largest
  EXPECT_EQ(t.current_timeout_us(), 30'000'000u);
}

// Once 1 to 100 ms fill all 100 slots, the p99 is 99 ms and the timeout 2 × 99 ms. Later records
// overwrite the oldest slots in place, while sample_count keeps counting past the window.
TEST(AdaptiveTimeout, FullWindowUsesSecondLargestAndOverwritesOldest) {
  AdaptiveTimeout t;
  for (std::uint64_t i = 1; i <= 100; ++i) t.record(i * 1000);
  EXPECT_EQ(t.p99_us(), 99'000u);
  EXPECT_EQ(t.current_timeout_us(), 198'000u);
  for (int i = 0; i < 10; ++i) t.record(500);  // replace 1..10 ms
  auto v = t.view();
  EXPECT_EQ(v.sample_count, 110u);
  ASSERT_EQ(v.samples.size(), 100u);
  EXPECT_EQ(v.samples[0], 500u);
  EXPECT_EQ(v.samples[10], 11'000u);
}

}  // namespace
}  // namespace quorvane::proxy
