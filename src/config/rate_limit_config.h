#pragma once
// [proxy.rate_limit] and [proxy.security.rate_limit]: read, and checked only in the first
// place; nothing limits requests by either.
#include <cstdint>
#include <optional>
#include <string>

#include "config/record_reader.h"

namespace quorvane::config {

struct ProxyRateLimitConfig {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> requests_per_second;
  std::optional<std::uint32_t> burst_size;

  bool operator==(const ProxyRateLimitConfig&) const = default;
  static ReadResult<ProxyRateLimitConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
};

}  // namespace quorvane::config
