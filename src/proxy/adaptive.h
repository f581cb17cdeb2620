#pragma once
// AdaptiveTimeout: a p99 estimate over the latest durations of successful leader loops and the
// timeout derived from it. Reported by the status surfaces; it bounds no call.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace quorvane::proxy {

class AdaptiveTimeout {
 public:
  static constexpr std::size_t kWindow = 100;
  static constexpr double kMultiplier = 2.0;
  static constexpr std::uint64_t kMinTimeoutUs = 100'000;
  static constexpr std::uint64_t kMaxTimeoutUs = 30'000'000;
  static constexpr std::uint64_t kInitialTimeoutUs = 5'000'000;

  // One loop duration in whole microseconds.
  void record(std::uint64_t latency_us);

  struct View {
    std::vector<std::uint64_t> samples;  // window contents, in ring order
    std::uint64_t sample_count = 0;
    std::uint64_t current_timeout_us = 0;
  };
  // Samples, count and timeout read together under the read lock.
  View view() const;

  std::uint64_t sample_count() const { return sample_count_.load(std::memory_order_relaxed); }
  std::uint64_t p99_us() const { return p99_us_.load(std::memory_order_relaxed); }
  std::uint64_t current_timeout_us() const { return current_timeout_us_.load(std::memory_order_relaxed); }

 private:
  void recompute();

  mutable std::shared_mutex mu_;
  std::vector<std::uint64_t> samples_;
  std::atomic<std::uint64_t> sample_count_{0};
  std::atomic<std::uint64_t> recompute_count_{0};
  std::atomic<std::uint64_t> p99_us_{0};
  std::atomic<std::uint64_t> current_timeout_us_{kInitialTimeoutUs};
};

}  // namespace quorvane::proxy
