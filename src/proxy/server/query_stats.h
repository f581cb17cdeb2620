#pragma once
// QueryStatsMap: per-query-text counts and latencies for the most recently seen texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "proxy/server/entry_heap.h"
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

// New texts are filed in an order by (last_seen, filing) kept beside the map, so the entry that
// makes room is found without reading every entry. A tracked text moves its last_seen with no
// lock beyond its shard's read lock and never touches the order: the order learns of it lazily,
// when an eviction meets the entry and finds its last_seen moved on, and files it again further
// back. That holds while last_seen only grows: a record that moves it back (the wall clock stepped
// back) leaves the entry filed too far back, so it raises a flag and the next eviction files every
// entry again at its last_seen, once, before it picks its victim. Every entry is filed once, by
// the record that inserted it, after making room for itself, and only evictions remove entries,
// so the map holds at most its capacity plus the new texts being inserted at the moment.
// The texts and their records live as long as the texts stay among the most recent, far longer
// than the queries that file them: they are kept in the cache's heap, apart from the queries'
// short-lived buffers (see entry_heap.h).
class QueryStatsMap {
 public:
  static constexpr std::size_t kCapacity = 10000;

  explicit QueryStatsMap(std::shared_ptr<const Clock> clock = system_clock(), std::size_t capacity = kCapacity);

  void record(std::string_view query, bool hit, std::chrono::nanoseconds elapsed);

  std::vector<QueryStatsRow> snapshot() const;
  std::size_t size() const { return entries_.size(); }

  // Order places read by evictions so far, corrections included: what making room has cost.
  std::uint64_t eviction_reads() const;

 private:
  using Text = std::basic_string<char, std::char_traits<char>, entry_heap::Allocator<char>>;
  using Map = proxy::ShardedMap<Text, QueryStats, proxy::TextHash, 32, std::equal_to<>,
                                entry_heap::Allocator<std::pair<const Text, QueryStats>>>;
  using Node = decltype(Map::Shard::map)::node_type;
  // One entry's place in the order. The text and the stats are the map's own: a filed entry
  // leaves the map only through the eviction that takes its place out of the order first.
  struct Place {
    std::uint64_t seen;  // last_seen when filed
    std::uint64_t filed;  // filing number: among equal seen, the earlier filed goes first
    const Text* text;
    QueryStats* stats;
  };
  struct GoesLater {
    bool operator()(const Place& a, const Place& b) const {
      return a.seen != b.seen ? a.seen > b.seen : a.filed > b.filed;
    }
  };

  // Evicts until the filed entries leave room for one more, then files a newly inserted entry.
  void make_room_and_file(const Text* text, QueryStats* stats, std::uint64_t seen);
  // A tracked entry's last_seen went back: the order must be corrected before the next eviction.
  void note_moved_back();
  // Files every entry again at its last_seen. Under order_mu_.
  void refile_all();

  std::shared_ptr<const Clock> clock_;
  std::size_t capacity_;
  Map entries_;
  // Taken by new texts and evictions only, never while holding a shard's lock (an eviction takes
  // its victim's shard lock under it).
  mutable std::mutex order_mu_;
  std::vector<Place> order_;  // a heap: the front goes first
  std::uint64_t next_filed_ = 0;
  std::uint64_t eviction_reads_ = 0;
  std::atomic<bool> moved_back_{false};  // set after the entry's last_seen is stored
};

}  // namespace quorvane::server
