#pragma once
// The configured upstreams as one shared pool: each member carries its adapter, selection
// attributes, health record and connection-slot gate. Built once at start-up; only atomics move.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "proxy/connection_pool.h"
#include "proxy/records.h"
#include "proxy/upstream_health.h"

namespace quorvane::proxy {

class UpstreamAdapter;

enum class LoadBalanceStrategy : std::uint8_t { RoundRobin = 0, Weighted = 1, Random = 2, Failover = 3 };

struct UpstreamEntryOptions {
  std::uint32_t weight = 1;
  std::uint32_t priority = 0;
  bool enabled = true;
  UpstreamType upstream_type = UpstreamType::Unknown;
  std::uint64_t max_concurrent = 100;
};

struct UpstreamEntry {
  UpstreamEntry(std::string name, std::shared_ptr<UpstreamAdapter> adapter, UpstreamEntryOptions options = {},
                std::shared_ptr<const Clock> clock = system_clock());

  const std::string name;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> failures{0};
  ConnectionPool connection_pool;
  const std::shared_ptr<UpstreamAdapter> adapter;
  const std::shared_ptr<UpstreamHealth> health;
  const std::uint32_t weight;
  const std::uint32_t priority;
  const bool enabled;
  const std::uint8_t upstream_type;  // a code of 3 or more reads as Unknown
  const std::shared_ptr<const Clock> clock;

  UpstreamType kind() const { return upstream_type_from_code(upstream_type); }
  // One recorded call of this member, on its counters and its health record.
  void record_success();
  void record_failure();
};

using EntryRef = std::shared_ptr<UpstreamEntry>;

class UpstreamPool {
 public:
  explicit UpstreamPool(std::vector<EntryRef> members,
                        LoadBalanceStrategy strategy = LoadBalanceStrategy::RoundRobin);

  const std::vector<EntryRef>& members() const { return members_; }
  const std::vector<EntryRef>& by_priority() const { return by_priority_; }
  LoadBalanceStrategy strategy() const { return strategy_; }
  std::atomic<std::uint64_t>& selection_counter() { return selection_counter_; }
  // The member of that name, if any.
  EntryRef find(const std::string& name) const;

  // Members that are enabled and not offline, in the given order.
  static std::vector<EntryRef> available(const std::vector<EntryRef>& members);

 private:
  std::vector<EntryRef> members_;
  std::vector<EntryRef> by_priority_;
  std::atomic<std::uint64_t> selection_counter_{0};
  LoadBalanceStrategy strategy_;
  std::unordered_map<std::string, EntryRef> name_index_;  // first member of each name
};

namespace pool {
// Stable sort by priority ascending; equal priorities keep their order.
void sort_by_priority(std::vector<EntryRef>& members);
}  // namespace pool

}  // namespace quorvane::proxy
