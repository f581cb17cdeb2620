#pragma once
// The engine's shared counters and the ring of recent request latencies, with the derived view
// every status surface reads. Counters are relaxed atomics, each on its own cache line.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "proxy/records.h"

namespace quorvane::proxy {

class alignas(64) Counter {
 public:
  void add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

struct MetricsSnapshot {
  std::uint64_t requests_total = 0, cache_hits = 0, cache_misses = 0, miss_not_in_cache = 0, miss_expired = 0,
                miss_upstream_error = 0, miss_circuit_open = 0, cache_stale = 0, cache_frozen = 0;
  double cache_hit_rate = 0;
  std::uint64_t coalesced_requests = 0, upstream_requests = 0, upstream_failures = 0;
  double upstream_error_rate = 0;
  std::uint64_t validation_errors = 0;
  double latency_avg_ms = 0, latency_max_ms = 0, latency_min_ms = 0;
  std::uint64_t refresh_operations = 0, evictions = 0, drift_alerts = 0, drift_none = 0, drift_minor = 0,
                drift_moderate = 0, drift_significant = 0, drift_major = 0, integrity_failures = 0,
                schema_changes = 0, cascade_success = 0, cascade_exhausted = 0, cascade_timeout = 0;
  double cascade_avg_depth = 0;
  std::uint64_t warmup_requests = 0, warmup_entries = 0;
};

class ProxyMetrics {
 public:
  static constexpr std::size_t kLatencySlots = 1000;

  ProxyMetrics();
  ProxyMetrics(const ProxyMetrics&) = delete;
  ProxyMetrics& operator=(const ProxyMetrics&) = delete;

  Counter requests_total, cache_hits, cache_misses;
  Counter miss_not_in_cache, miss_expired, miss_upstream_error, miss_circuit_open;  // in MissReason order
  Counter cache_stale, cache_frozen, coalesced_requests, upstream_requests, upstream_failures, validation_errors;
  Counter refresh_operations, evictions, drift_alerts;
  Counter drift_none, drift_minor, drift_moderate, drift_significant, drift_major;
  Counter integrity_failures, schema_changes;
  Counter cascade_success, cascade_exhausted, cascade_timeout, cascade_depth_total, cascade_depth_count;
  Counter warmup_requests, warmup_entries;

  Counter& miss_counter(MissReason reason);

  void record_latency(std::chrono::nanoseconds d);
  MetricsSnapshot snapshot() const;

  std::uint64_t latency_total_us() const { return latency_total_us_.load(std::memory_order_relaxed); }
  std::uint64_t latency_max_us() const { return latency_max_us_.load(std::memory_order_relaxed); }
  // The largest 64-bit value until a latency is recorded.
  std::uint64_t latency_min_us() const { return latency_min_us_.load(std::memory_order_relaxed); }
  // Latencies recorded so far.
  std::uint64_t latency_count() const { return latency_cursor_.load(std::memory_order_relaxed); }
  // The written slots of the ring in slot order (all of them once it has wrapped), microseconds.
  std::vector<std::uint64_t> latency_samples() const;

 private:
  alignas(64) std::atomic<std::uint64_t> latency_total_us_{0};
  alignas(64) std::atomic<std::uint64_t> latency_max_us_{0};
  alignas(64) std::atomic<std::uint64_t> latency_min_us_{std::numeric_limits<std::uint64_t>::max()};
  alignas(64) std::atomic<std::uint64_t> latency_cursor_{0};
  alignas(64) std::array<std::atomic<std::uint64_t>, kLatencySlots> latency_ring_;
};

}  // namespace quorvane::proxy
