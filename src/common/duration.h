#pragma once
// Configured whole seconds and milliseconds are u64 and may be huge: turn them into steady-clock
// durations that saturate instead of overflowing, and add them to time points the same way.
#include <chrono>
#include <cstdint>

namespace quorvane {

// The longest duration handed out: far beyond any window, yet small enough that adding it to a
// steady-clock reading cannot overflow.
inline constexpr std::chrono::nanoseconds kLongestDuration{std::chrono::nanoseconds::max().count() / 2};

inline std::chrono::nanoseconds saturating_seconds(std::uint64_t secs) {
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(kLongestDuration.count()) / 1'000'000'000ULL;
  if (secs >= limit) return kLongestDuration;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000ULL));
}

inline std::chrono::nanoseconds saturating_millis(std::uint64_t ms) {
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(kLongestDuration.count()) / 1'000'000ULL;
  if (ms >= limit) return kLongestDuration;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1'000'000ULL));
}

// t + d, stopping at the clock's largest time point.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> t, Dur d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  if (d.count() > 0 && t.time_since_epoch() > TP::max().time_since_epoch() - d) return TP::max();
  return t + d;
}

}  // namespace quorvane
