#pragma once
// The engine's one shared response cache: entries graded fresh, stale or expired by age, never
// dropped for age alone, and kept inside an entry capacity and a memory budget by the small,
// main and ghost eviction queues.
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/blake3_hash.h"
#include "common/clock.h"
#include "config/proxy_config.h"
#include "proxy/cache_key.h"
#include "proxy/cdc.h"
#include "proxy/packed_results.h"
#include "proxy/records.h"
#include "proxy/server/entry_heap.h"
#include "proxy/server/ghost_queue.h"
#include "proxy/server/read_mostly_lock.h"
#include "proxy/top_k.h"

namespace quorvane::server {

using proxy::CacheKey;
namespace top_k = proxy::top_k;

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

// One cached response. Immutable once built, except the access frequency eviction reads: readers
// (the Python module's answers among them) share the entry itself rather than copy what it holds.
// An entry is one block of the entry heap: its shared count, these fields, then its packed results
// followed by its key text, owner and context (the context only when the key text does not hold
// it). Beyond its estimated size it costs that block's fixed part
// and a row of 24 bytes per result, a slot of 16 bytes in its shard's table and a queue's key,
// less the 256 bytes the estimate counts for them: held_bytes() counts all of it.
class CacheEntry {
 public:
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  ~CacheEntry();

  const CacheKey& key() const { return *std::launder(reinterpret_cast<const CacheKey*>(key_)); }
  const proxy::PackedResults& results() const { return results_; }
  proxy::CacheStatus cache_status() const { return cache_status_; }
  std::uint64_t took_ms() const { return took_ms_; }
  std::optional<std::uint64_t> generated_at() const;  // Unix milliseconds
  std::optional<proxy::MissReason> miss_reason() const;
  // The top_k the answer was fetched with (none: the query named none), and that with how many
  // results it holds and how many the backend gave: what tells which queries it answers (see
  // top_k.h).
  std::optional<std::uint64_t> top_k() const;
  std::size_t gave() const { return gave_; }
  proxy::top_k::Fetched fetched() const { return {top_k(), results_.size(), gave_}; }
  // The answer as a record of its own, its results copied out of the block.
  proxy::QueryResponse unpacked() const;

  std::string_view upstream_id() const;  // the owner name given by the inserter
  std::string_view context_id() const;
  std::optional<std::string_view> key_text() const;
  SteadyTime cached_at() const { return cached_at_; }
  std::optional<std::int64_t> stored_at_ms() const;  // Unix milliseconds
  // Taken over the packed results when the entry was built.
  const Digest32& result_hash() const { return result_hash_; }
  mutable std::atomic<std::uint8_t> access_frequency{0};  // 0..3

  // 256 + per result (id + content + 4 + compact metadata) + owner + key text, saturating.
  std::uint64_t estimated_size() const { return estimated_size_; }
  // What the entry really holds: its block as the heap hands it out, its table slot and its queue
  // key, and never less than its estimated size. The memory budget bounds the sum of these.
  std::uint64_t held_bytes() const;
  // The entry a block of the entry heap holds (where it would be: nothing is read), and the key
  // of a block that may be under construction or going, read as the constructor writes it (with
  // atomic stores of its words); false before any entry was built.
  static const CacheEntry* in_block(const void* block);
  static bool key_in_block(const void* block, CacheKey& out);

 private:
  friend class CacheStore;
  template <class T>
  friend struct EntryBlock;  // allocates the block and builds the entry in it
  // Built right after its block's allocation on the same thread, which tells it where its block
  // begins and where its texts go; `label` is the key text, owner and context (unless the key text
  // holds it) one after another, as `plan` was sized for.
  CacheEntry(const proxy::PackedResults::Plan& plan, std::string_view label, const CacheKey& key,
             const proxy::QueryResponse& response, std::string_view owner, std::string_view context, bool context_in_key,
             std::optional<std::string_view> key_text, SteadyTime cached_at, std::optional<std::int64_t> stored_at_ms,
             std::optional<std::uint64_t> top_k, std::size_t gave);
  // The texts after the results: key text, owner, context.
  std::string_view label() const { return results_.label(); }
  // A copy of `from` in a block of its own, built as the constructor above is: what a move out
  // of a slab being emptied leaves in the table.
  struct Moved {};
  CacheEntry(const CacheEntry& from, Moved);

  enum Flag : std::uint8_t {
    kGeneratedAt = 1,
    kMissReason = 2,
    kStoredAt = 4,
    kKeyText = 8,
    kContextInKey = 16,  // the context is the key text's, after its "ctx:"
    kTopK = 32,
  };
  void write_key(const CacheKey& key);

  // What a lookup reads (with the access frequency above) first, side by side.
  const SteadyTime cached_at_;
  alignas(8) std::byte key_[sizeof(CacheKey)];  // written once, word by word (see key_in_block)
  const proxy::PackedResults results_;
  const Digest32 result_hash_;
  const std::int64_t stored_at_ms_;
  const std::uint64_t took_ms_;
  const std::uint64_t generated_at_;
  const std::uint64_t estimated_size_;
  // The census's order of its shard's entries by cached_at, changed only under its lock.
  mutable const CacheEntry* older_ = nullptr;
  mutable const CacheEntry* newer_ = nullptr;
  const std::uint32_t owner_bytes_, context_bytes_;
  const proxy::CacheStatus cache_status_;
  const std::uint8_t miss_reason_;
  std::uint8_t flags_ = 0;
  // Both saturated at 65535 (the padding the entry had holds them): a road asks 1000 at most, and
  // a saturated count still holds every such ask.
  const std::uint16_t top_k_;
  const std::uint16_t gave_;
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
  ~CacheStore();  // waits for a heap pass of its own in progress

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
  // The entry when it is fresh and answers a query asking `top_k` (see top_k.h), read as get()
  // reads it; otherwise nullptr, and nothing is counted as read. freshness() followed by get()
  // for the fresh case, in one lookup. `now` is a reading the caller has just taken of `clock`;
  // it grades the entry when `clock` is the store's own, which saves a reading, and the store
  // reads its own clock otherwise.
  EntryPtr get_if_fresh(const CacheKey& key, const Clock& clock, SteadyTime now,
                        std::optional<std::uint64_t> top_k = std::nullopt) const;

  // Stores the response (replacing any entry under the key) with the top_k it was fetched with
  // and how many results the backend gave (the response's own when not given), admits a new key
  // into the queues, which may evict, and announces the change on the bus when
  // there is one. The admission evicts its own entry only when no other entry can go or when the
  // entry alone exceeds the memory budget. The entry built is returned even when the queues evict
  // it at once, so the caller can serve the answer from it instead of keeping a second copy.
  EntryPtr insert(const CacheKey& key, std::string_view key_text, const proxy::QueryResponse& response,
                  std::string_view owner, std::string_view context, std::optional<std::uint64_t> top_k = std::nullopt,
                  std::optional<std::size_t> gave = std::nullopt);
  EntryPtr remove(const CacheKey& key);
  // Empties entries and queues and announces it; windows, capacity, budget and jitter stay. The
  // entries are freed on the calling thread after every lock is released, just after
  // `letting_go` (when given) runs; their pages go back off this thread (see entry_heap.h).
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

  // The entries' blocks are kept dense: when the entry heap's slabs of entries hold more resident
  // bytes than live blocks by over heap_slack_allowed() (and by half of it more than a pass last
  // left), an insert starts a pass on a runtime's blocking pool. A pass first gives back what the
  // heap can without moving anything, then empties the slabs holding the most pages per live
  // block (see entry_heap::Emptying) until the slack is half the allowance: it moves their entries
  // into blocks of other slabs, in slices of kSliceEntries with pauses that keep it under a
  // quarter of one core. Nothing is evicted, an entry keeps its place in the queues and the census
  // and its access frequency, a reader holding an entry keeps it, and an entry replaced meanwhile
  // is left as it is. A pass that finds nothing it can move leaves the slack it found as the mark
  // the next one waits for. Called directly, one pass runs on the calling thread, without pauses.
  struct HeapPass {
    std::uint64_t slabs = 0;          // chosen to be emptied
    std::uint64_t named = 0, moved = 0, moved_bytes = 0;  // blocks found in them; entries moved
    std::chrono::nanoseconds worked{0}, rested{0};        // paced: its slices' CPU time, the pauses after them
  };
  static constexpr std::size_t kSliceEntries = 256;
  HeapPass pack_heap(bool paced = false);
  std::uint64_t heap_slack_allowed() const;  // max(4 MiB, a sixteenth of the memory budget)
  std::uint64_t entries_moved() const { return entries_moved_.load(std::memory_order_relaxed); }
  std::uint64_t heap_passes() const { return heap_passes_.load(std::memory_order_relaxed); }
  // The same two over every store of the process, for the memory figures the module reports.
  struct PassTotals {
    std::uint64_t passes = 0, moved = 0;
  };
  static PassTotals pass_totals();
  // Runs between building a slice's copies and putting them in place (tests only).
  void set_pass_hook(std::function<void()> hook) { pass_hook_ = std::move(hook); }
  // Runs in insert() once the entry is made, before it goes in (tests only).
  void set_insert_hook(std::function<void()> hook) { insert_hook_ = std::move(hook); }
  // What the memory budget bounds: the entries' held_bytes() (bytes_in_use() counts their
  // estimated sizes, as the statistics show).
  std::uint64_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kShards = 64;
  enum class Grade : std::uint8_t { Fresh, Stale, Expired };
  // A shard's entries in order of cached_at, graded as of `at` under the windows `fresh` and
  // `limit` (fresh + stale): grades only ever age along the order, so two cursors mark where the
  // stale and the expired ones end, and moving `at` forward moves each cursor over only the
  // entries that crossed a window's end. Every count always matches the grades as of `at`. The
  // links live in the entries.
  struct Ledger {
    const CacheEntry* oldest = nullptr;
    const CacheEntry* newest = nullptr;
    const CacheEntry* first_fresh = nullptr;  // nullptr: none is fresh
    const CacheEntry* first_live = nullptr;   // the first that is not expired; nullptr: none
    std::uint64_t count = 0, stale = 0, expired = 0;
    std::int64_t at = 0, fresh = 0, limit = 0;  // nanoseconds

    Grade grade(const CacheEntry& e) const;
    void link(const CacheEntry& e);  // e not linked
    void unlink(const CacheEntry& e);
    void replace(const CacheEntry& old, const CacheEntry& e);  // e not linked, of old's cached_at
    // Grades as of `now` (kept when earlier than `at`) under the given windows; gives the
    // number of entries graded one by one.
    std::uint64_t advance(std::int64_t now, std::int64_t fresh_ns, std::int64_t limit_ns);
    void reset();
  };
  // A shard's table holds the entries themselves, found by the key each holds: a slot is one
  // shared pointer. An entry replaced under its key takes its predecessor's slot, the key being
  // the same, so the table's order never changes.
  struct Held {
    mutable EntryPtr entry;
  };
  struct ByKey {
    using is_transparent = void;
    using is_avalanching = void;  // a digest's word is already uniform
    std::size_t operator()(const CacheKey& k) const noexcept { return static_cast<std::size_t>(k.word(0)); }
    std::size_t operator()(const Held& h) const noexcept { return (*this)(h.entry->key()); }
  };
  struct SameKey {
    using is_transparent = void;
    static const CacheKey& key(const CacheKey& k) { return k; }
    static const CacheKey& key(const Held& h) { return h.entry->key(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return key(a) == key(b);
    }
  };
  using Table = boost::unordered_flat_set<Held, ByKey, SameKey, entry_heap::Allocator<Held>>;
  // Takes nothing of the heap while empty (std::deque's takes a block at once): a store that holds
  // nothing frees nothing, and starts no release.
  using KeyQueue = boost::container::deque<CacheKey, entry_heap::Allocator<CacheKey>>;
  struct alignas(64) Shard {
    mutable ReadMostlyMutex mu;
    alignas(64) Table map;
    std::uint64_t bytes = 0;  // the estimated sizes of the map's entries, changed with the map
    std::uint64_t held = 0;   // and what they hold
    // An entry went in since the map was last emptied: emptying the store then owes the allocator
    // a trim (see entry_heap::note_emptied). Set and reset with the map, so that an entry and its
    // mark always go out, or stay, together.
    bool stored_since_emptied = false;
    // Taken inside `mu` (held exclusively) by every change of the map, and alone by the census,
    // so the census never holds up a lookup.
    alignas(64) mutable std::mutex ledger_mu;
    mutable Ledger ledger;
  };
  struct Queues {
    explicit Queues(std::uint64_t ghost_capacity) : ghost(ghost_capacity) {}
    KeyQueue small, main;
    GhostQueue ghost;  // with its own index
    std::uint64_t small_target = 1, main_target = 0;
  };

  Freshness grade(const CacheKey& key, SteadyTime cached_at) const { return grade_at(key, cached_at, clock_->now()); }
  Freshness grade_at(const CacheKey& key, SteadyTime cached_at, SteadyTime now) const;
  static void raise_frequency(const CacheEntry& e);
  Shard& shard(const CacheKey& k) const { return shards_[k.word(1) % kShards]; }
  static void add_to(std::atomic<std::uint64_t>& total, std::uint64_t n);
  static void sub_from(std::atomic<std::uint64_t>& total, std::uint64_t n);

  // Each called with the queue lock held.
  void admit(const CacheKey& key, std::uint64_t held);  // held: the new entry's held_bytes()
  // `kept`, when given, is the key being admitted: the walks pass over it, leaving it in its
  // queue with its frequency, so that it cannot be the one they evict.
  bool evict_one(const CacheKey* kept = nullptr);
  bool evict_from_small(const CacheKey* kept);
  bool evict_from_main(const CacheKey* kept);
  bool evict_for(const CacheKey& admitted);
  void remember_ghost(const CacheKey& key);
  std::uint8_t take_frequency(const CacheKey& key);

  void request_heap_pass();
  // What a queued heap pass reaches the store through: the store's destructor detaches it,
  // waiting for a pass in progress, so a pass queued behind it finds nothing to do.
  struct PassLink {
    std::mutex mu;
    CacheStore* store = nullptr;
    std::atomic<bool> queued{false};
    std::atomic<bool> closing{false};  // a pass in progress stops at its next slice
  };

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<proxy::CdcBus> bus_;
  const float jitter_;
  mutable std::array<Shard, kShards> shards_;
  alignas(64) std::atomic<std::uint64_t> bytes_in_use_{0};
  std::atomic<std::uint64_t> held_bytes_{0};
  alignas(64) std::atomic<std::int64_t> fresh_ns_;
  std::atomic<std::int64_t> stale_ns_;
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> memory_budget_;
  mutable std::atomic<std::uint64_t> census_steps_{0};
  mutable std::mutex queue_mu_;
  Queues queues_;
  std::shared_ptr<PassLink> pass_link_;
  std::mutex pass_mu_;  // one pass at a time
  std::function<void()> pass_hook_;
  std::function<void()> insert_hook_;
  std::atomic<std::uint64_t> quiet_slack_{0};  // the slack the last pass left, which it could not win back
  std::atomic<std::uint64_t> entries_moved_{0};
  std::atomic<std::uint64_t> heap_passes_{0};
};

}  // namespace quorvane::server
