/*
 * Reads the retry keys as optional values, checks them, and builds RetrySettings by laying each
 * given key over the defaults. validate is separate from reading and from settings, which applies
 * no checks of its own, so delays and the multiplier are only checked when validate is called.
 */
#include "config/retry_config.h"

#include <cmath>

namespace quorvane::config {

ReadResult<ProxyRetryConfig> ProxyRetryConfig::deserialize(const toml::Value& v) {
  using R = ProxyRetryConfig;
  static const RecordDecl<R> decl = RecordDecl<R>("ProxyRetryConfig")
                                        .key("enabled", &R::enabled, read::boolean)
                                        .key("max_retries", &R::max_retries, read::u32)
                                        .key("initial_delay_ms", &R::initial_delay_ms, read::u64)
                                        .key("max_delay_ms", &R::max_delay_ms, read::u64)
                                        .key("backoff_multiplier", &R::backoff_multiplier, read::f64)
                                        .key("on_network_error", &R::on_network_error, read::boolean)
                                        .key("on_timeout", &R::on_timeout, read::boolean)
                                        .key("on_server_error", &R::on_server_error, read::boolean)
                                        .key("on_rate_limited", &R::on_rate_limited, read::boolean);
  return decl.read(v);
}

std::optional<std::string> ProxyRetryConfig::validate() const {
  if (max_delay_ms) {
    if (*max_delay_ms == 0) return std::string("retry.max_delay_ms must be > 0");
    // The delays are compared only when both are given, so an initial delay of 20000 with no
    // max_delay_ms passes even though the default ceiling is 10000.
    if (initial_delay_ms && *initial_delay_ms > *max_delay_ms) {
      return std::string("retry.max_delay_ms must be >= retry.initial_delay_ms");
    }
  }
  // A NaN multiplier would compare false against 1.0 and slip through; an infinite one would
  // turn every later delay into the ceiling at once. Neither is a usable growth factor.
  if (backoff_multiplier && !(std::isfinite(*backoff_multiplier) && *backoff_multiplier >= 1.0)) {
    return std::string("retry.backoff_multiplier must be >= 1.0");
  }
  return std::nullopt;
}

RetrySettings ProxyRetryConfig::settings() const {
  RetrySettings s;
  // An absent enabled counts as on; when it is off, the result is the defaults with max_retries 0,
  // whatever other keys are set.
  if (!enabled.value_or(true)) {
    s.max_retries = 0;
    return s;
  }
  // Each key present overrides its default; for example, only max_retries = 5 gives 5 retries with
  // a 100 ms first delay, a 10000 ms ceiling and a multiplier of 2.0.
  if (max_retries) s.max_retries = *max_retries;
  if (initial_delay_ms) s.initial_delay_ms = *initial_delay_ms;
  if (max_delay_ms) s.max_delay_ms = *max_delay_ms;
  if (backoff_multiplier) s.backoff_multiplier = *backoff_multiplier;
  if (on_network_error) s.on_network_error = *on_network_error;
  if (on_timeout) s.on_timeout = *on_timeout;
  if (on_server_error) s.on_server_error = *on_server_error;
  if (on_rate_limited) s.on_rate_limited = *on_rate_limited;
  return s;
}

}  // namespace quorvane::config
