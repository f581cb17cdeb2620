/*
 * Checks that configured second and millisecond counts become durations that stop at
 * kLongestDuration instead of overflowing, and that adding to a time point stops at its maximum.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane {
namespace {

TEST(SaturatingDuration, HugeConfiguredValuesStopAtTheLongestDuration) {
  using std::chrono::nanoseconds;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 9.3 billion seconds is past what a 64-bit nanosecond count holds (about 9.22 billion seconds),
  // so it saturates, while as milliseconds it still fits.
  const std::tuple<std::uint64_t, nanoseconds, nanoseconds> cases[] = {
      {0, nanoseconds(0), nanoseconds(0)},
      {30, std::chrono::seconds(30), std::chrono::milliseconds(30)},
      {kMax, kLongestDuration, kLongestDuration},
      {9'300'000'000ULL, kLongestDuration, std::chrono::milliseconds(9'300'000'000LL)},
  };
  for (const auto& [n, secs, millis] : cases) {
    EXPECT_EQ(saturating_seconds(n), secs) << n;
    EXPECT_EQ(saturating_millis(n), millis) << n;
  }
  const auto now = std::chrono::steady_clock::now();
  // Even the saturated value added to the present lands later, not wrapped into the past.
  EXPECT_GT(now + saturating_seconds(kMax), now);
  using TP = std::chrono::steady_clock::time_point;
  EXPECT_EQ(saturating_add(TP::max() - nanoseconds(1), nanoseconds(5)), TP::max());
}

}  // namespace
}  // namespace quorvane
