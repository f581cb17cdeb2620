#include "proxy/server/query_stats.h"

#include <optional>

namespace quorvane::server {
namespace {

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void lower_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

QueryStatsMap::QueryStatsMap(std::shared_ptr<const Clock> clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : system_clock()), capacity_(capacity) {}

void QueryStatsMap::record(std::string_view query, bool hit, std::chrono::nanoseconds elapsed) {
  const std::int64_t ms = clock_->unix_millis();
  const std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) / 1000 : 0;
  const std::uint64_t micros =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) / 1000 : 0;
  auto& shard = entries_.shard_for(query);
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(query);
    if (it != shard.map.end()) {
      QueryStats& s = *it->second;
      s.count.fetch_add(1, std::memory_order_relaxed);
      (hit ? s.hits : s.misses).fetch_add(1, std::memory_order_relaxed);
      s.latency_total_us.fetch_add(micros, std::memory_order_relaxed);
      raise_to(s.latency_max_us, micros);
      lower_to(s.latency_min_us, micros);
      s.last_seen.store(now, std::memory_order_relaxed);
      return;
    }
  }
  if (entries_.size() >= capacity_) evict_oldest();
  auto fresh = std::make_unique<QueryStats>();
  fresh->count = 1;
  fresh->hits = hit ? 1 : 0;
  fresh->misses = hit ? 0 : 1;
  fresh->latency_total_us = micros;
  fresh->latency_max_us = micros;
  fresh->latency_min_us = micros;
  fresh->first_seen = now;
  fresh->last_seen = now;
  std::unique_lock lock(shard.mu);
  shard.map.insert_or_assign(std::string(query), std::move(fresh));
}

void QueryStatsMap::evict_oldest() {
  std::optional<std::string> victim;
  std::uint64_t oldest = 0;
  entries_.for_each([&](const std::string& q, const std::unique_ptr<QueryStats>& s) {
    const auto seen = s->last_seen.load(std::memory_order_relaxed);
    if (!victim || seen < oldest) {
      victim = q;
      oldest = seen;
    }
  });
  if (!victim) return;
  auto& shard = entries_.shard_for(*victim);
  std::unique_lock lock(shard.mu);
  shard.map.erase(*victim);
}

std::vector<QueryStatsRow> QueryStatsMap::snapshot() const {
  std::vector<QueryStatsRow> out;
  entries_.for_each([&](const std::string& q, const std::unique_ptr<QueryStats>& s) {
    out.push_back(QueryStatsRow{q, s->count.load(), s->hits.load(), s->misses.load(), s->latency_total_us.load(),
                                s->latency_max_us.load(), s->latency_min_us.load(), s->first_seen.load(),
                                s->last_seen.load()});
  });
  return out;
}

}  // namespace quorvane::server
