#include "proxy/retry.h"

#include <cmath>
#include <limits>

namespace quorvane::proxy {
namespace {

// Integer power by repeated squaring: the same rounding on every platform for a given exponent.
double powi(double base, std::int32_t exp) {
  const bool reciprocal = exp < 0;
  double r = 1.0;
  std::int64_t e = exp;
  if (e < 0) e = -e;
  while (true) {
    if (e & 1) r *= base;
    e /= 2;
    if (e == 0) break;
    base *= base;
  }
  return reciprocal ? 1.0 / r : r;
}

std::chrono::nanoseconds seconds_to_ns(double secs) {
  if (!(secs > 0.0)) return std::chrono::nanoseconds::zero();  // zero, negative and NaN
  const double ns = secs * 1e9;
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(ns < 9223372036854775808.0)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

}  // namespace

bool RetryPolicy::should_retry(const ProxyError& error, std::uint32_t retry_count) const {
  if (retry_count >= max_retries) return false;
  using K = ProxyError::Kind;
  switch (error.kind()) {
    case K::Network: return on_network_error;
    case K::Upstream: {
      const auto s = error.status();
      return (s >= 500 && s <= 599 && on_server_error) || (s == 429 && on_rate_limited);
    }
    case K::Timeout: return on_timeout;
    case K::Unavailable:
    case K::EmbeddingFailed: return on_server_error;
    case K::Parse:
    case K::NotConfigured:
    case K::QueryTypeNotSupported:
    case K::EmbeddingRequired: return false;
  }
  return false;
}

std::chrono::nanoseconds RetryPolicy::delay(std::uint32_t n) const {
  const std::int64_t wide_exp = static_cast<std::int64_t>(n) - 1;
  const auto exp = static_cast<std::int32_t>(
      wide_exp > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : wide_exp);
  const double initial = static_cast<double>(initial_delay_ms) / 1000.0;
  const double max = static_cast<double>(max_delay_ms) / 1000.0;
  const double base = initial * powi(backoff_multiplier, exp);
  // fmin drops a NaN base (0 × ∞), so an overflowing backoff settles at the maximum.
  const double capped = std::fmin(base, max);
  double d = capped;
  if (jitter > 0.0f) {
    const float f = static_cast<float>(n) * 0.618f;
    const float frac = f - std::trunc(f);
    d = capped + capped * static_cast<double>(jitter) * static_cast<double>(frac);
  }
  return seconds_to_ns(d);
}

}  // namespace quorvane::proxy
