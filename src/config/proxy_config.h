#pragma once
// [proxy]: the main table of the engine's file, and the effective record the engine is built
// from once named contexts have been projected onto it.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "config/cache_config.h"
#include "config/cascade_config.h"
#include "config/distill_config.h"
#include "config/federated_config.h"
#include "config/peer_config.h"
#include "config/pool_breaker_config.h"
#include "config/rate_limit_config.h"
#include "config/record_reader.h"
#include "config/retry_config.h"
#include "config/scope_config.h"
#include "config/security_config.h"
#include "config/socket_tuning_config.h"
#include "config/upstream_config.h"

namespace quorvane::config {

// [proxy.web_ui]: read and checked for type only.
struct WebUiConfig {
  bool enabled = false;

  bool operator==(const WebUiConfig&) const = default;

  static ReadResult<WebUiConfig> deserialize(const toml::Value& v);
};

struct ProxyConfig {
  // The engine's values for keys left absent.
  static constexpr std::uint64_t kDefaultFreshSecs = 300;
  static constexpr std::uint64_t kDefaultStaleSecs = 3600;
  static constexpr std::size_t kDefaultMaxEntries = 10000;
  static constexpr std::uint64_t kDefaultUpstreamTimeoutSecs = 30;
  static constexpr float kDefaultTtlJitter = 0.1f;
  static constexpr std::uint64_t kDefaultRefreshIntervalSecs = 60;
  static constexpr std::size_t kDefaultMaxGlobalConnections = 1000;
  // A connection limit cannot count further than this; larger configured values are capped.
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  // Fields in declaration order (the order of the array form); sub-tables of their own files
  // take the reserved positions in proxy_config.cpp.
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;
  std::optional<std::uint64_t> fresh_duration_secs;
  std::optional<std::uint64_t> stale_duration_secs;
  std::optional<std::size_t> max_entries;
  std::optional<std::string> upstream_url;
  std::optional<std::uint64_t> upstream_timeout_secs;
  std::optional<float> ttl_jitter_percent;  // a fraction, despite the name
  std::optional<std::uint64_t> refresh_interval_secs;
  std::optional<std::string> api_key;  // never printed
  std::vector<UpstreamEndpointConfig> upstreams;
  std::optional<std::uint64_t> shutdown_timeout_secs;
  std::optional<std::size_t> max_global_connections;
  WebUiConfig web_ui;
  ProxyScopeConfig scope;
  ProxyCacheConfig cache;
  DistillConfig distill;
  ProxyRateLimitConfig rate_limit;
  ProxyRetryConfig retry;
  FederatedConfig federated;
  CascadeConfig cascade;
  std::vector<AgentConfig> agents;
  // Sub-tables with reader defaults or switches of their own.
  SecurityConfig security;
  ConnectionPoolConfig pool;
  ProxyCircuitBreakerConfig circuit_breaker;
  CdcConfig cdc;
  PeerConfig peer;
  SocketTuningConfig socket_tuning;

  bool operator==(const ProxyConfig&) const = default;

  static ReadResult<ProxyConfig> deserialize(const toml::Value& v);

  // The checks on the table's own keys, first failure wins.
  std::optional<std::string> check_keys() const;

  // The sub-table validators in loading order (distill, federated, scope, rate_limit, retry,
  // cache, security, circuit_breaker, then the change bus size); nothing, or the first failure.
  std::optional<std::string> check_sections() const;

  // A lone `upstream_url` (no [[proxy.upstreams]]) becomes the upstream "default".
  void promote_legacy_upstream();

  // The jitter fraction clamped to [0, 1]; NaN counts as 0.
  float effective_ttl_jitter() const;
  // The global connection limit: 1000 when absent, capped at kMaxPermits.
  std::size_t effective_max_global_connections() const;
};

// Debug printing of the engine-facing keys; credentials show only as set.
std::ostream& operator<<(std::ostream& os, const ProxyConfig& p);

}  // namespace quorvane::config
