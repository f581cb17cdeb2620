#pragma once
// Named query contexts: the permanent "default", the contexts that queries and start-up select,
// at most ten of them (the least recently selected dropped first), and the current context.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/clock.h"
#include "common/result.h"
#include "proxy/records.h"
#include "proxy/sharded_map.h"

namespace quorvane::proxy {
class ScopeRanker;
}

namespace quorvane::server {

struct ContextError {
  enum class Kind : std::uint8_t { NotFound, AlreadyExists, DefaultNotDeletable } kind;
  std::string name;
  // "Context not found: {}", "Context already exists: {}", "Cannot delete the default context".
  std::string text() const;
};

struct ContextEntry {
  std::string id;
  std::string upstream_url;
  std::string collection;
  std::optional<std::string> description;
  std::uint64_t created_at = 0;     // Unix seconds
  std::uint64_t last_accessed = 0;  // Unix seconds; equal to created_at
  std::uint64_t entry_count = 0;
  proxy::QueryMode query_mode = proxy::QueryMode::Unknown;
  proxy::UpstreamType upstream_type = proxy::UpstreamType::Unknown;
  bool dropped = false;  // guarded by the registry's order lock
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> queries{0};
  std::shared_ptr<const proxy::ScopeRanker> scope;
};

// What readers receive of an entry: no counters, no instant, no scope.
struct ContextDetails {
  std::string id;
  std::string upstream_url;
  std::string collection;
  std::optional<std::string> description;
  std::uint64_t created_at = 0;
  std::uint64_t last_accessed = 0;
  std::uint64_t entry_count = 0;
  proxy::QueryMode query_mode = proxy::QueryMode::Unknown;
  proxy::UpstreamType upstream_type = proxy::UpstreamType::Unknown;
};

struct ContextCounters {
  std::uint64_t hits = 0, misses = 0, queries = 0;
};

class ContextRegistry {
 public:
  static constexpr std::string_view kDefaultContext = "default";
  static constexpr std::uint64_t kMaxContexts = 10;

  explicit ContextRegistry(std::shared_ptr<const Clock> clock = system_clock());

  // The engine's default context name when its options name none.
  static std::string_view global_name() { return "global"; }

  Result<void, ContextError> create(std::string_view name);
  // Makes `name` current, creating it when unknown, and drops the oldest beyond the limit.
  Result<void, ContextError> switch_to(std::string_view name);
  // switch_to, giving the entry it made current (null when switching failed, or when another
  // switch dropped the entry straight away). `unknown`: the caller has just looked the name up
  // and not found it, so the entry is made without a second search first.
  std::shared_ptr<ContextEntry> select(std::string_view name, bool unknown = false);
  std::optional<ContextDetails> get(std::string_view name) const;
  void record_hit(std::string_view name);
  void record_miss(std::string_view name);
  // The entry under `name`, for a caller that checks a context and then counts on it: one
  // lookup instead of two. A hit counted on an entry dropped meanwhile is counted nowhere, as
  // record_hit would not have found it.
  std::shared_ptr<ContextEntry> lookup(std::string_view name) const { return find(name); }
  static void count_hit(ContextEntry& e) {
    e.hits.fetch_add(1, std::memory_order_relaxed);
    e.queries.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<ContextCounters> counters(std::string_view name) const;
  std::shared_ptr<const proxy::ScopeRanker> scope_of(std::string_view name) const;
  std::string current_name() const;
  std::vector<ContextDetails> list() const;
  std::size_t len() const { return count_.load(std::memory_order_relaxed); }

 private:
  // Few shards: the registry holds about ten entries.
  // A key is a view of its entry's id, which the entry keeps unchanged for as long as the map
  // holds it.
  using Map = proxy::ShardedMap<std::string_view, std::shared_ptr<ContextEntry>, proxy::TextHash, 8, std::equal_to<>>;
  std::shared_ptr<ContextEntry> find(std::string_view name) const;
  std::shared_ptr<ContextEntry> make_entry(std::string_view name) const;
  // Inserts the entry unless its name is known; gives it back when inserted.
  std::shared_ptr<ContextEntry> insert_new(std::shared_ptr<ContextEntry> entry);
  Result<std::shared_ptr<ContextEntry>, ContextError> select_entry(std::string_view name, bool unknown = false);
  // Under order_mu_: moves `entry` to the newest end of the order (adding it when it is not there
  // yet); false when it has been dropped.
  bool touch(ContextEntry* entry);
  // Under order_mu_: drops the least recently selected entries beyond the limit, never `current`
  // nor the default, into `out` (let go after the lock).
  using Dropped = boost::container::small_vector<std::shared_ptr<ContextEntry>, 2>;
  void drop_oldest(std::string_view current, Dropped& out);

  std::shared_ptr<const Clock> clock_;
  bool auto_create_ = true;
  Map contexts_;
  // The number of entries, kept beside the map so that a switch learns it without visiting every
  // shard; moved under the shard lock of each insert and removal.
  std::atomic<std::size_t> count_{0};
  // Every entry but the default, least recently selected first. An entry leaves the map only
  // with its place here, under this lock, so the pointers stay valid while it is held.
  std::mutex order_mu_;
  std::vector<ContextEntry*> order_;
  mutable std::shared_mutex current_mu_;
  std::string current_;
};

// The ranker of a context's own settings when it has one, else the engine's default ranker.
std::shared_ptr<const proxy::ScopeRanker> scope_for(const ContextRegistry& registry,
                                                     const std::shared_ptr<const proxy::ScopeRanker>& default_ranker,
                                                     std::string_view name);

}  // namespace quorvane::server
