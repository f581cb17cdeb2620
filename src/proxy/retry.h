#pragma once
// RetryPolicy: which failed attempts of a leader's loop are tried again, and how long to wait
// before each retry (exponential backoff with a small deterministic jitter).
#include <chrono>
#include <cstdint>

#include "proxy/proxy_error.h"

namespace quorvane::proxy {

struct RetryPolicy {
  bool on_network_error = true;
  bool on_timeout = true;
  bool on_server_error = true;
  bool on_rate_limited = true;
  std::uint64_t initial_delay_ms = 100;
  std::uint64_t max_delay_ms = 10000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_retries = 3;
  float jitter = 0.1f;

  // Whether to try again after `error`, given how many attempts were already retried.
  bool should_retry(const ProxyError& error, std::uint32_t retry_count) const;
  // Wait before retry number n (1 before the second attempt). Saturates at the largest
  // representable duration; never negative.
  std::chrono::nanoseconds delay(std::uint32_t n) const;
};

}  // namespace quorvane::proxy
