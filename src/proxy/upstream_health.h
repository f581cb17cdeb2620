#pragma once
// UpstreamHealth: per-member atomic health counters; three failures in a row take a member
// offline, two successes in a row bring it back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/clock.h"

namespace quorvane::proxy {

enum class HealthStatus : std::uint8_t { Online = 0, Degraded = 1, Offline = 2 };

// "online", "degraded", "offline".
std::string_view health_status_word(HealthStatus s);

struct UpstreamHealth {
  static constexpr std::uint32_t kOnline = 0;
  static constexpr std::uint32_t kOffline = 1;

  std::atomic<std::int64_t> last_success_ms{0};
  std::atomic<std::int64_t> last_failure_ms{0};
  std::atomic<std::uint32_t> consecutive_failures{0};
  std::atomic<std::uint32_t> consecutive_successes{0};
  std::atomic<std::uint32_t> state{kOnline};
  std::atomic<std::uint32_t> requests{0};
  std::atomic<std::uint32_t> failures{0};
  const std::uint32_t failure_threshold = 3;
  const std::uint32_t success_threshold = 2;
  const float degraded_error_rate = 0.1f;

  bool offline() const { return state.load(std::memory_order_acquire) == kOffline; }
  HealthStatus status() const;
};

}  // namespace quorvane::proxy
