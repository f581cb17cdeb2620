#pragma once
// [proxy.retry]: how failed upstream calls are retried. Reading supplies no defaults; the
// retry policy is built from settings() so every consumer sees the same defaults.
#include <cstdint>
#include <optional>
#include <string>

#include "config/record_reader.h"

namespace quorvane::config {

// The retry settings with every default applied.
struct RetrySettings {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 100;
  std::uint64_t max_delay_ms = 10000;
  double backoff_multiplier = 2.0;
  bool on_network_error = true;
  bool on_timeout = true;
  bool on_server_error = true;
  bool on_rate_limited = true;

  bool operator==(const RetrySettings&) const = default;
};

struct ProxyRetryConfig {
  std::optional<bool> enabled;  // absent: true; false disregards every other key
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> initial_delay_ms;
  std::optional<std::uint64_t> max_delay_ms;
  std::optional<double> backoff_multiplier;
  std::optional<bool> on_network_error;
  std::optional<bool> on_timeout;
  std::optional<bool> on_server_error;
  std::optional<bool> on_rate_limited;

  bool operator==(const ProxyRetryConfig&) const = default;
  static ReadResult<ProxyRetryConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
  // Switched off: no retries and the defaults for everything else.
  RetrySettings settings() const;
};

}  // namespace quorvane::config
