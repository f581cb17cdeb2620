#include "config/rate_limit_config.h"

namespace quorvane::config {

std::optional<std::string> ProxyRateLimitConfig::validate() const {
  if (requests_per_second && *requests_per_second == 0) {
    return std::string("rate_limit.requests_per_second must be > 0");
  }
  if (burst_size && *burst_size == 0) return std::string("rate_limit.burst_size must be > 0");
  return std::nullopt;
}

}  // namespace quorvane::config
