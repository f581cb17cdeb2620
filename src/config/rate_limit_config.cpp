/*
 * Reads the three optional rate-limit keys through one shared record declaration, and checks that
 * any rate or burst that is given is above zero. A key that is absent passes the check.
 */
#include "config/rate_limit_config.h"

namespace quorvane::config {

ReadResult<ProxyRateLimitConfig> ProxyRateLimitConfig::deserialize(const toml::Value& v) {
  using R = ProxyRateLimitConfig;
  // The declaration is a function-local static, so it is built on the first call and reused for
  // every later read.
  static const RecordDecl<R> decl = RecordDecl<R>("ProxyRateLimitConfig")
                                        .key("enabled", &R::enabled, read::boolean)
                                        .key("requests_per_second", &R::requests_per_second, read::u32)
                                        .key("burst_size", &R::burst_size, read::u32);
  return decl.read(v);
}

std::optional<std::string> ProxyRateLimitConfig::validate() const {
  if (requests_per_second && *requests_per_second == 0) {
    return std::string("rate_limit.requests_per_second must be > 0");
  }
  if (burst_size && *burst_size == 0) return std::string("rate_limit.burst_size must be > 0");
  return std::nullopt;
}

}  // namespace quorvane::config
