/*
 * Reads the [proxy] table and all its sub-tables through one static RecordDecl. It checks the
 * table's own keys, then runs each sub-table's validator in a fixed order, and derives the values
 * the engine uses where keys may be absent. promote_legacy_upstream turns the single-url form into
 * a one-element upstream list; projection calls it before overlaying named contexts. The stream
 * operator prints for debugging, with the upstream url sent through the url printer and the api
 * key through the secret printer.
 */
#include "config/proxy_config.h"

#include <algorithm>
#include <cmath>

#include <ostream>

#include "config/debug_text.h"
#include "config/redact.h"

namespace quorvane::config {

ReadResult<WebUiConfig> WebUiConfig::deserialize(const toml::Value& v) {
  static const RecordDecl<WebUiConfig> decl =
      RecordDecl<WebUiConfig>("WebUiConfig").key("enabled", &WebUiConfig::enabled, read::boolean);
  return decl.read(v);
}

ReadResult<ProxyConfig> ProxyConfig::deserialize(const toml::Value& v) {
  using P = ProxyConfig;
  // Built on the first call and shared by every later read; every sub-table, list and scalar of
  // [proxy] is registered here.
  static const RecordDecl<P> decl = RecordDecl<P>("ProxyConfig")
                                        .key("listen", &P::listen, read::text)
                                        .key("http_listen", &P::http_listen, read::text)
                                        .key("fresh_duration_secs", &P::fresh_duration_secs, read::u64)
                                        .key("stale_duration_secs", &P::stale_duration_secs, read::u64)
                                        .key("max_entries", &P::max_entries, read::usize)
                                        .key("upstream_url", &P::upstream_url, read::text)
                                        .key("upstream_timeout_secs", &P::upstream_timeout_secs, read::u64)
                                        .key("ttl_jitter_percent", &P::ttl_jitter_percent, read::f32)
                                        .key("refresh_interval_secs", &P::refresh_interval_secs, read::u64)
                                        .key("scope", &P::scope, read::record<ProxyScopeConfig>)
                                        .key("cache", &P::cache, read::record<ProxyCacheConfig>)
                                        .key("distill", &P::distill, read::record<DistillConfig>)
                                        .key("api_key", &P::api_key, read::text)
                                        .key("rate_limit", &P::rate_limit, read::record<ProxyRateLimitConfig>)
                                        .key("retry", &P::retry, read::record<ProxyRetryConfig>)
                                        .key("upstreams", &P::upstreams, read::list(read::record<UpstreamEndpointConfig>))
                                        .key("federated", &P::federated, read::record<FederatedConfig>)
                                        .key("security", &P::security, read::record<SecurityConfig>)
                                        .key("cascade", &P::cascade, read::record<CascadeConfig>)
                                        .key("pool", &P::pool, read::record<ConnectionPoolConfig>)
                                        .key("circuit_breaker", &P::circuit_breaker, read::record<ProxyCircuitBreakerConfig>)
                                        .key("agents", &P::agents, read::list(read::record<AgentConfig>))
                                        .key("cdc", &P::cdc, read::record<CdcConfig>)
                                        .key("peer", &P::peer, read::record<PeerConfig>)
                                        .key("socket_tuning", &P::socket_tuning, read::record<SocketTuningConfig>)
                                        .key("shutdown_timeout_secs", &P::shutdown_timeout_secs, read::u64)
                                        .key("max_global_connections", &P::max_global_connections, read::usize)
                                        .key("web_ui", &P::web_ui, read::record<WebUiConfig>);
  return decl.read(v);
}

std::optional<std::string> ProxyConfig::check_keys() const {
  // Only the scheme prefix is checked, and case-sensitively; the url is redacted in the message.
  if (upstream_url && !upstream_url->starts_with("http://") && !upstream_url->starts_with("https://"))
    return "proxy.upstream_url: must start with http(s)://, got '" + redact_url(*upstream_url) + "'";
  // Example: 0 and 301 fail, while 1 and 300 pass; an absent value passes.
  if (upstream_timeout_secs && (*upstream_timeout_secs == 0 || *upstream_timeout_secs > 300))
    return "proxy.upstream_timeout_secs must be 1..=300, got " + std::to_string(*upstream_timeout_secs);
  if (max_entries && *max_entries == 0) return "proxy.max_entries must be > 0";
  // pool.max_connections always has a value (default 100), so it is checked unconditionally.
  if (pool.max_connections == 0 || pool.max_connections > 10000)
    return "proxy.pool.max_connections must be 1..=10000, got " + std::to_string(pool.max_connections);
  if (socket_tuning.listen_backlog > SocketTuningConfig::kMaxListenBacklog)
    return "proxy.socket_tuning.listen_backlog must be <= 65535, got " + std::to_string(socket_tuning.listen_backlog);
  // Zero durations are rejected only when they are given; absent keys are not checked.
  if (fresh_duration_secs && *fresh_duration_secs == 0) return "proxy.fresh_duration_secs must be > 0";
  if (stale_duration_secs && *stale_duration_secs == 0) return "proxy.stale_duration_secs must be > 0";
  if (refresh_interval_secs && *refresh_interval_secs == 0) return "proxy.refresh_interval_secs must be > 0";
  return std::nullopt;
}

std::optional<std::string> ProxyConfig::check_sections() const {
  // Each sub-table joins here in this order: distill, federated, scope, rate_limit, retry, cache,
  // security, circuit_breaker.
  if (auto m = distill.validate()) return m;
  if (auto m = federated.validate()) return m;
  if (auto m = scope.validate()) return m;
  if (auto m = rate_limit.validate()) return m;
  if (auto m = retry.validate()) return m;
  if (auto m = cache.validate()) return m;
  if (auto m = security.validate()) return m;
  if (auto m = circuit_breaker.validate()) return m;
  // Last, so every other message keeps its place: the bus allocates all its slots at start-up.
  if (auto m = cdc.validate()) return m;
  return std::nullopt;
}

void ProxyConfig::promote_legacy_upstream() {
  // Does nothing when there is no url, or when [[proxy.upstreams]] is non-empty, so an explicit
  // list always wins over upstream_url.
  if (!upstreams.empty() || !upstream_url) return;
  UpstreamEndpointConfig e;
  e.id = "default";
  e.url = *upstream_url;
  e.timeout_secs = upstream_timeout_secs;
  // Only the url and timeout carry over; weight, priority and the other fields stay unset.
  upstreams.push_back(std::move(e));
}

float ProxyConfig::effective_ttl_jitter() const {
  const float j = ttl_jitter_percent.value_or(kDefaultTtlJitter);
  // NaN is handled first because std::clamp returns NaN unchanged. Example: absent gives 0.1, 1.5
  // gives 1.0, and -0.2 gives 0.0.
  if (std::isnan(j)) return 0.0f;
  return std::clamp(j, 0.0f, 1.0f);
}

std::size_t ProxyConfig::effective_max_global_connections() const {
  // Example: absent gives 1000, and a configured 2^62 gives kMaxPermits, which is 2^61 - 1.
  return std::min(max_global_connections.value_or(kDefaultMaxGlobalConnections), kMaxPermits);
}

std::ostream& operator<<(std::ostream& os, const ProxyConfig& p) {
  os << "ProxyConfig{";
  debug::field(os, "listen", p.listen);
  debug::field(os, "http_listen", p.http_listen);
  debug::field(os, "fresh_duration_secs", p.fresh_duration_secs);
  debug::field(os, "stale_duration_secs", p.stale_duration_secs);
  debug::field(os, "max_entries", p.max_entries);
  debug::url(os, "upstream_url", p.upstream_url);
  debug::field(os, "upstream_timeout_secs", p.upstream_timeout_secs);
  debug::field(os, "ttl_jitter_percent", p.ttl_jitter_percent);
  debug::field(os, "refresh_interval_secs", p.refresh_interval_secs);
  debug::secret(os, "api_key", p.api_key);
  os << " upstreams=[";
  // Upstreams and agents go through their own stream operators, separated by commas.
  for (std::size_t i = 0; i < p.upstreams.size(); ++i) os << (i ? ", " : "") << p.upstreams[i];
  os << "] agents=[";
  for (std::size_t i = 0; i < p.agents.size(); ++i) os << (i ? ", " : "") << p.agents[i];
  // Printed through PeerConfig's operator, which shows the shared secret only through the secret
  // printer.
  os << "] peer=" << p.peer;
  debug::field(os, "shutdown_timeout_secs", p.shutdown_timeout_secs);
  debug::field(os, "max_global_connections", p.max_global_connections);
  return os << " }";
}

}  // namespace quorvane::config
