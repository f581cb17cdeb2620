#pragma once
// One breaker guarding all upstreams of an engine: repeated failed leader loops open it, and
// while open, misses are served from the cache or turned away without calling any upstream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"

namespace quorvane::proxy {

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// "closed", "open", "half_open".
std::string_view circuit_state_word(CircuitState s);

struct CircuitBreakerSettings {
  std::uint32_t failure_threshold = 25;
  std::uint32_t success_threshold = 2;
  std::chrono::seconds open_duration{30};
  std::chrono::seconds failure_window{60};
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerSettings settings = {},
                          std::shared_ptr<const Clock> clock = system_clock());

  // Moves an open breaker to half-open once the open duration has passed.
  void refresh_state();
  // One leader loop ended with an answer.
  void record_success();
  // One leader loop ended with an error.
  void record_failure();
  // A query was turned away while open.
  void add_tripped() { times_tripped_.fetch_add(1, std::memory_order_relaxed); }

  CircuitState state() const { return static_cast<CircuitState>(state_.load(std::memory_order_acquire)); }
  std::uint32_t failure_count() const { return failure_count_.load(std::memory_order_relaxed); }
  std::uint32_t half_open_successes() const { return half_open_successes_.load(std::memory_order_relaxed); }
  std::uint64_t times_opened() const { return times_opened_.load(std::memory_order_relaxed); }
  std::uint64_t times_tripped() const { return times_tripped_.load(std::memory_order_relaxed); }
  const CircuitBreakerSettings& settings() const { return settings_; }

 private:
  // Callers hold transition_mu_.
  bool cas_state(CircuitState from, CircuitState to);
  void mark_opened(SteadyTime now);

  const CircuitBreakerSettings settings_;
  const std::shared_ptr<const Clock> clock_;

  // Every change of state happens together with its opened_at update under this lock, so a
  // close can never erase the opening of a concurrent reopen. The state itself stays an atomic
  // so the gate of every query reads it without locking.
  std::mutex transition_mu_;
  std::optional<SteadyTime> opened_at_;
  std::mutex window_mu_;
  SteadyTime window_start_;

  std::atomic<std::uint64_t> times_opened_{0};
  std::atomic<std::uint64_t> times_tripped_{0};
  std::atomic<std::uint32_t> failure_count_{0};
  std::atomic<std::uint32_t> half_open_successes_{0};
  std::atomic<std::uint8_t> state_{0};
};

}  // namespace quorvane::proxy
