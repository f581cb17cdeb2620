#pragma once
// QueryStatsMap: per-query-text counts and latencies for the most recently seen texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "proxy/sharded_map.h"

namespace quorvane::server {

struct QueryStats {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> latency_total_us{0};
  std::atomic<std::uint64_t> latency_max_us{0};
  std::atomic<std::uint64_t> latency_min_us{0};
  std::atomic<std::uint64_t> first_seen{0};  // Unix seconds
  std::atomic<std::uint64_t> last_seen{0};
};

// A plain copy of one entry for readers.
struct QueryStatsRow {
  std::string query;
  std::uint64_t count = 0, hits = 0, misses = 0;
  std::uint64_t latency_total_us = 0, latency_max_us = 0, latency_min_us = 0;
  std::uint64_t first_seen = 0, last_seen = 0;
};

class QueryStatsMap {
 public:
  static constexpr std::size_t kCapacity = 10000;

  explicit QueryStatsMap(std::shared_ptr<const Clock> clock = system_clock(), std::size_t capacity = kCapacity);

  void record(std::string_view query, bool hit, std::chrono::nanoseconds elapsed);

  std::vector<QueryStatsRow> snapshot() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void evict_oldest();

  std::shared_ptr<const Clock> clock_;
  std::size_t capacity_;
  proxy::ShardedMap<std::string, std::unique_ptr<QueryStats>, proxy::TextHash, 32, std::equal_to<>> entries_;
};

}  // namespace quorvane::server
