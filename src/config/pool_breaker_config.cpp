/*
 * Reads the [proxy.pool] and [proxy.circuit_breaker] tables with static RecordDecl readers, which
 * are built once and reused. Absent keys keep the defaults set by the member initializers. Only
 * the breaker has a validate step in this file; the pool's connection count is range-checked by
 * ProxyConfig::check_keys.
 */
#include "config/pool_breaker_config.h"

namespace quorvane::config {

ReadResult<ConnectionPoolConfig> ConnectionPoolConfig::deserialize(const toml::Value& v) {
  using C = ConnectionPoolConfig;
  // Each key maps a table name onto a member and its reader; the table is built on the first call
  // only.
  static const RecordDecl<C> decl = RecordDecl<C>("ConnectionPoolConfig")
                                        .key("max_connections", &C::max_connections, read::usize)
                                        .key("max_queue_size", &C::max_queue_size, read::usize)
                                        .key("queue_timeout_ms", &C::queue_timeout_ms, read::u64)
                                        .key("idle_timeout_ms", &C::idle_timeout_ms, read::u64)
                                        .key("fair_queueing", &C::fair_queueing, read::boolean);
  return decl.read(v);
}

ReadResult<ProxyCircuitBreakerConfig> ProxyCircuitBreakerConfig::deserialize(const toml::Value& v) {
  using C = ProxyCircuitBreakerConfig;
  static const RecordDecl<C> decl = RecordDecl<C>("ProxyCircuitBreakerConfig")
                                        .key("failure_threshold", &C::failure_threshold, read::u32)
                                        .key("success_threshold", &C::success_threshold, read::u32)
                                        .key("open_duration_secs", &C::open_duration_secs, read::u64)
                                        .key("failure_window_secs", &C::failure_window_secs, read::u64);
  return decl.read(v);
}

// Checks run in field order and stop at the first zero, so a record with both thresholds at 0
// reports only failure_threshold.
std::optional<std::string> ProxyCircuitBreakerConfig::validate() const {
  if (failure_threshold == 0) return std::string("circuit_breaker.failure_threshold must be > 0");
  if (success_threshold == 0) return std::string("circuit_breaker.success_threshold must be > 0");
  if (open_duration_secs == 0) return std::string("circuit_breaker.open_duration_secs must be > 0");
  if (failure_window_secs == 0) return std::string("circuit_breaker.failure_window_secs must be > 0");
  return std::nullopt;
}

}  // namespace quorvane::config
