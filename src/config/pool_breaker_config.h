#pragma once
// [proxy.pool] and [proxy.circuit_breaker]: connection-slot settings and the proxy-wide circuit
// breaker's thresholds. Both tables carry reader defaults, so every field has a value after reading.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/record_reader.h"

namespace quorvane::config {

struct ConnectionPoolConfig {
  static constexpr std::size_t kDefaultMaxConnections = 100;
  static constexpr std::size_t kDefaultMaxQueueSize = 500;
  static constexpr std::uint64_t kDefaultQueueTimeoutMs = 30000;
  static constexpr std::uint64_t kDefaultIdleTimeoutMs = 90000;

  std::size_t max_connections = kDefaultMaxConnections;  // 1..=10000, checked with the [proxy] keys
  std::size_t max_queue_size = kDefaultMaxQueueSize;
  std::uint64_t queue_timeout_ms = kDefaultQueueTimeoutMs;
  std::uint64_t idle_timeout_ms = kDefaultIdleTimeoutMs;
  bool fair_queueing = true;

  bool operator==(const ConnectionPoolConfig&) const = default;

  // The slots of one upstream: its own connection count, the defaults for everything else.
  static ConnectionPoolConfig with_max_connections(std::size_t max_connections) {
    ConnectionPoolConfig c;
    c.max_connections = max_connections;
    return c;
  }

  static ReadResult<ConnectionPoolConfig> deserialize(const toml::Value& v);
};

struct ProxyCircuitBreakerConfig {
  std::uint32_t failure_threshold = 25;   // failures within the window that open the breaker
  std::uint32_t success_threshold = 2;    // half-open successes that close it again
  std::uint64_t open_duration_secs = 30;  // time open before half-opening
  std::uint64_t failure_window_secs = 60;

  bool operator==(const ProxyCircuitBreakerConfig&) const = default;

  static ReadResult<ProxyCircuitBreakerConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
};

}  // namespace quorvane::config
