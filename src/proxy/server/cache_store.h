#pragma once
// The engine's one shared response cache: entries graded fresh, stale or expired by age, never
// dropped for age alone, and kept inside an entry capacity and a memory budget by the small,
// main and ghost eviction queues.
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/blake3_hash.h"
#include "common/clock.h"
#include "config/proxy_config.h"
#include "proxy/cache_key.h"
#include "proxy/cdc.h"
#include "proxy/packed_results.h"
#include "proxy/records.h"
#include "proxy/server/ghost_queue.h"
#include "proxy/server/read_mostly_lock.h"

namespace quorvane::server {

using proxy::CacheKey;

namespace cache {
// BLAKE3 over the result count (u64 LE) and, per result, id, score bits (f32 LE), content and
// the compact metadata text when present. upstream_id is not part of it.
Digest32 hash_results(const std::vector<proxy::SearchResult>& results);
// The same digest of packed results (a template only so that `hash_results({})` still means no
// results).
template <std::same_as<proxy::PackedResults> Packed>
Digest32 hash_results(const Packed& results);
template <>
Digest32 hash_results(const proxy::PackedResults& results);
}  // namespace cache

// Whole seconds as a duration, saturating instead of overflowing for huge configured values.
std::chrono::nanoseconds saturating_seconds(std::uint64_t secs);

// What an entry keeps of its answer: the results packed (see PackedResults) and the answer's
// own fields.
struct StoredResponse {
  proxy::PackedResults results;
  proxy::CacheStatus cache_status = proxy::CacheStatus::Miss;
  std::uint64_t took_ms = 0;
  std::optional<std::uint64_t> generated_at;  // Unix milliseconds
  std::optional<proxy::MissReason> miss_reason;

  // The answer as a record of its own, its results copied out of the block.
  proxy::QueryResponse unpacked() const;
};

// One cached response. Immutable once built, except the access frequency eviction reads: readers
// (the Python module's answers among them) share the entry itself rather than copy what it holds.
// Its results and its key text sit in one block; beyond its estimated size an entry costs about
// its fixed parts (this object and its shared_ptr's count, the map's node, a queue's key), a row
// of 32 bytes per result and what the allocator rounds up.
struct CacheEntry {
  // The result hash is taken over the packed results the entry keeps.
  CacheEntry(const proxy::QueryResponse& response, std::string upstream_id, std::string context_id,
             std::optional<std::string_view> key_text, SteadyTime cached_at, std::optional<std::int64_t> stored_at_ms);
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  ~CacheEntry();  // counts its estimated size toward the next heap trim (see heap_trim.h)

  const StoredResponse response;
  const std::string upstream_id;  // the owner name given by the inserter
  const std::string context_id;
  const std::optional<std::string_view> key_text;  // held in the results' block
  const SteadyTime cached_at;
  const std::optional<std::int64_t> stored_at_ms;  // Unix milliseconds
  const std::optional<Digest32> result_hash;
  mutable std::atomic<std::uint8_t> access_frequency{0};  // 0..3

  // 256 + per result (id + content + 4 + compact metadata) + owner + key text, saturating.
  std::uint64_t estimated_size() const { return estimated_size_; }

 private:
  std::uint64_t estimated_size_;
};

enum class Freshness : std::uint8_t { Fresh, Stale, Expired, Absent };

struct FreshnessCensus {
  std::uint64_t total = 0, fresh = 0, stale = 0, expired = 0, max_entries = 0, bytes_in_use = 0;
};

struct CacheSettings {
  std::chrono::nanoseconds fresh_ttl = std::chrono::seconds(300);
  std::chrono::nanoseconds stale_window = std::chrono::seconds(3600);
  std::uint64_t capacity = 10000;
  float jitter = 0.1f;              // share of fresh_ttl added per key, clamped into [0, 1]
  std::uint64_t memory_budget = 0;  // bytes; 0: no memory limit
};

// The store's settings as state construction derives them from the effective configuration:
// windows 300 s / 3600 s, 10000 entries, jitter 0.1 and 256 MiB when the keys are absent.
CacheSettings cache_settings_from(const config::ProxyConfig& proxy);

class CacheStore {
 public:
  using Settings = CacheSettings;
  using EntryPtr = std::shared_ptr<const CacheEntry>;

  explicit CacheStore(Settings settings, std::shared_ptr<proxy::CdcBus> bus = nullptr,
                      std::shared_ptr<const Clock> clock = system_clock());
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Lookups never block each other and allocate nothing.
  EntryPtr get(const CacheKey& key) const;  // also raises the entry's access frequency
  Freshness freshness(const CacheKey& key) const;
  // freshness() and, for a fresh or stale entry, get(), in one lookup: what a query's cache
  // probe needs. An expired entry is graded but neither returned nor counted as read.
  struct Probe {
    Freshness freshness = Freshness::Absent;
    EntryPtr entry;  // set for Fresh and Stale
  };
  Probe probe(const CacheKey& key) const;
  // The entry when it is fresh, read as get() reads it; otherwise nullptr, and nothing is
  // counted as read. freshness() followed by get() for the fresh case, in one lookup. `now` is
  // a reading the caller has just taken of `clock`; it grades the entry when `clock` is the
  // store's own, which saves a reading, and the store reads its own clock otherwise.
  EntryPtr get_if_fresh(const CacheKey& key, const Clock& clock, SteadyTime now) const;

  // Stores the response (replacing any entry under the key), admits a new key into the queues,
  // which may evict, and announces the change on the bus when there is one.
  // The entry built is returned even when the queues evict it at once, so the caller can serve
  // the answer from it instead of keeping a second copy.
  EntryPtr insert(const CacheKey& key, std::string key_text, const proxy::QueryResponse& response, std::string owner,
                  std::string context);
  EntryPtr remove(const CacheKey& key);
  // Empties entries and queues and announces it; windows, capacity, budget and jitter stay. The
  // entries are freed on the calling thread after every lock is released, just after
  // `letting_go` (when given) runs; the heap trim that follows runs on a runtime's blocking pool.
  void clear(const std::function<void()>& letting_go = {});

  void set_windows(std::chrono::nanoseconds fresh_ttl, std::chrono::nanoseconds stale_window);
  void set_capacity(std::uint64_t capacity);            // reported only; queue targets stay as built
  void set_memory_budget(std::uint64_t budget);         // does not evict
  void shrink_to_budget(std::uint64_t budget);          // stores the budget and evicts down to it

  // Counts kept as entries come and go and as time passes, not a walk: each entry is graded
  // one by one only when it crosses a window's end (and once more after set_windows).
  FreshnessCensus freshness_census() const;
  // The census without the three grades: total, max_entries and bytes_in_use.
  struct Size {
    std::uint64_t total = 0, max_entries = 0, bytes_in_use = 0;
  };
  Size size() const { return {len(), capacity(), bytes_in_use()}; }
  // Every entry, one shard at a time: weakly consistent with concurrent changes.
  std::vector<std::pair<CacheKey, EntryPtr>> entries() const;
  std::uint64_t len() const;

  std::uint64_t bytes_in_use() const { return bytes_in_use_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t memory_budget() const { return memory_budget_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds fresh_ttl() const { return std::chrono::nanoseconds(fresh_ns_.load(std::memory_order_relaxed)); }
  std::chrono::nanoseconds stale_window() const {
    return std::chrono::nanoseconds(stale_ns_.load(std::memory_order_relaxed));
  }
  float jitter() const { return jitter_; }
  const std::shared_ptr<proxy::CdcBus>& change_bus() const { return bus_; }

  struct QueueState {
    std::size_t small = 0, main = 0, ghost = 0;
    std::uint64_t small_target = 0, main_target = 0, ghost_capacity = 0;
    std::size_t ghost_bytes = 0;      // what the ghost queue holds in memory
    std::uint64_t ghost_steps = 0;    // ghost queue slots visited so far
  };
  QueueState queue_state() const;
  bool in_small(const CacheKey& key) const;  // for tests and diagnostics
  bool in_main(const CacheKey& key) const;
  bool is_ghost(const CacheKey& key) const;
  std::uint64_t census_steps() const {  // entries the census has graded one by one, in all
    return census_steps_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kShards = 64;
  // The instant sits beside the pointer so a freshness probe reads only the map's node. The
  // links order the shard's entries by cached_at for the census; only its ledger uses them.
  struct Slot {
    EntryPtr entry;
    SteadyTime cached_at;
    Slot* older = nullptr;
    Slot* newer = nullptr;
  };
  enum class Grade : std::uint8_t { Fresh, Stale, Expired };
  // A shard's entries in order of cached_at, graded as of `at` under the windows `fresh` and
  // `limit` (fresh + stale): grades only ever age along the order, so two cursors mark where the
  // stale and the expired ones end, and moving `at` forward moves each cursor over only the
  // entries that crossed a window's end. Every count always matches the grades as of `at`.
  struct Ledger {
    Slot* oldest = nullptr;
    Slot* newest = nullptr;
    Slot* first_fresh = nullptr;  // nullptr: none is fresh
    Slot* first_live = nullptr;   // the first that is not expired; nullptr: none
    std::uint64_t count = 0, stale = 0, expired = 0;
    std::int64_t at = 0, fresh = 0, limit = 0;  // nanoseconds

    Grade grade(const Slot& s) const;
    void link(Slot& s);    // s.cached_at set, s not linked
    void unlink(Slot& s);
    // Grades as of `now` (kept when earlier than `at`) under the given windows; gives the
    // number of entries graded one by one.
    std::uint64_t advance(std::int64_t now, std::int64_t fresh_ns, std::int64_t limit_ns);
    void reset();
  };
  struct alignas(64) Shard {
    mutable ReadMostlyMutex mu;
    alignas(64) std::unordered_map<CacheKey, Slot, proxy::CacheKeyHash> map;
    std::uint64_t bytes = 0;  // the estimated sizes of the map's entries, changed with the map
    // Taken inside `mu` (held exclusively) by every change of the map, and alone by the census,
    // so the census never holds up a lookup.
    alignas(64) mutable std::mutex ledger_mu;
    mutable Ledger ledger;
  };
  struct Queues {
    explicit Queues(std::uint64_t ghost_capacity) : ghost(ghost_capacity) {}
    std::deque<CacheKey> small, main;
    GhostQueue ghost;  // with its own index
    std::uint64_t small_target = 1, main_target = 0;
  };

  Freshness grade(const CacheKey& key, SteadyTime cached_at) const { return grade_at(key, cached_at, clock_->now()); }
  Freshness grade_at(const CacheKey& key, SteadyTime cached_at, SteadyTime now) const;
  static void raise_frequency(const CacheEntry& e);
  Shard& shard(const CacheKey& k) const { return shards_[k.word(1) % kShards]; }
  void add_bytes(std::uint64_t n);
  void sub_bytes(std::uint64_t n);

  // Each called with the queue lock held.
  void admit(const CacheKey& key);
  bool evict_one();
  bool evict_from_small();
  bool evict_from_main();
  void remember_ghost(const CacheKey& key);
  std::uint8_t take_frequency(const CacheKey& key);

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<proxy::CdcBus> bus_;
  const float jitter_;
  mutable std::array<Shard, kShards> shards_;
  alignas(64) std::atomic<std::uint64_t> bytes_in_use_{0};
  alignas(64) std::atomic<std::int64_t> fresh_ns_;
  std::atomic<std::int64_t> stale_ns_;
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> memory_budget_;
  mutable std::atomic<std::uint64_t> census_steps_{0};
  mutable std::mutex queue_mu_;
  Queues queues_;
};

}  // namespace quorvane::server
