/*
 * Turns health states into words and derives a member's status from its counters.
 */
#include "proxy/upstream_health.h"

namespace quorvane::proxy {

std::string_view health_status_word(HealthStatus s) {
  switch (s) {
    case HealthStatus::Online: return "online";
    case HealthStatus::Degraded: return "degraded";
    case HealthStatus::Offline: return "offline";
  }
  return "online";
}

HealthStatus UpstreamHealth::status() const {
  if (offline()) return HealthStatus::Offline;
  const auto req = requests.load(std::memory_order_relaxed);
  // Degraded needs at least 10 requests, no current failure streak, and a failure rate above
  // degraded_error_rate. For example, 2 of 15 (0.13) is Degraded, while 1 of 10 (exactly 0.1)
  // stays Online.
  if (req >= 10 && consecutive_failures.load(std::memory_order_relaxed) == 0 &&
      static_cast<float>(failures.load(std::memory_order_relaxed)) / static_cast<float>(req) > degraded_error_rate) {
    return HealthStatus::Degraded;
  }
  return HealthStatus::Online;
}

}  // namespace quorvane::proxy
