#pragma once
// The ghost queue of the cache's eviction: keys recently evicted from the small queue, oldest
// first, remembered only well enough to recognise them when they come back.
//
// A key is kept as a 48-bit fingerprint of its digest. The queue is a ring of fingerprints in
// arrival order; an open-addressing table maps each fingerprint present in the ring to whether
// the key is remembered (the "index") and how many of its copies in the ring are live and how
// many were forgotten. Forgetting every copy of a returning key therefore touches one table slot:
// its live copies are only counted as forgotten, and since they are all older than any copy
// queued later, they are exactly the next copies of that fingerprint the front reaches, where
// they are dropped without counting as popped keys. size() counts live copies only, so the queue
// keeps the length, the order and the pops of a plain queue of keys.
//
// Two keys sharing a fingerprint (odds about n / 2^48 per admission with n fingerprints held:
// below 10^-8 with a million ghosts) act as one key: a new key taken for a returning one starts
// in the main queue instead of the small one, and the other key's ghost is forgotten with it.
// Both only move a key between queues; no entry is lost or served wrongly.
//
// Memory grows with use, by half again each time (so a growing queue holds on average about 22
// bytes a ghost, at most 28), up to 1.25 ring slots and 1.5625 table slots of 8 bytes per key of
// capacity (at most 22.5 bytes a ghost when full), never with the configured capacity alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "proxy/cache_key.h"
#include "proxy/server/entry_heap.h"

namespace quorvane::server {

// The ghost queue's arrays are kept with the cache's other holdings (see entry_heap.h): one that
// grows gives its old pages back whole.
struct GhostWordsFree {
  std::size_t count = 0;
  void operator()(std::uint64_t* p) const noexcept { entry_heap::deallocate(p, count * sizeof(std::uint64_t)); }
};

class GhostQueue {
 public:
  explicit GhostQueue(std::uint64_t capacity);
  GhostQueue(const GhostQueue&) = delete;
  GhostQueue& operator=(const GhostQueue&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  // Keys in the queue, copies of one key counted each.
  std::uint64_t size() const { return live_; }
  // Whether the key is in the index.
  bool contains(const proxy::CacheKey& key) const;
  // When the key is in the index: takes it out and removes every copy of it from the queue (the
  // other keys keep their order), and gives true. Otherwise changes nothing and gives false.
  bool take(const proxy::CacheKey& key);
  // While the queue holds capacity() keys or more, pops its front key out of the queue and the
  // index; then appends the key and adds it to the index.
  void remember(const proxy::CacheKey& key);
  void clear();

  // Bytes held by the ring, the table and any overflowed copy counts.
  std::size_t footprint_bytes() const;
  // Ring slots visited so far (pushes, pops, drops, compaction): the queue's work, for tests.
  std::uint64_t ring_steps() const { return ring_steps_; }

 private:
  // One fingerprint's copies in the ring. The `forgotten` ones are always its oldest (the slot
  // layout in the source says why), so the front drops those first without marking any copy.
  struct Counts {
    bool in_index = false;
    std::uint64_t live = 0, forgotten = 0;
  };
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  using Words = std::unique_ptr<std::uint64_t[], GhostWordsFree>;
  static Words words(std::size_t count, bool zeroed);

  static std::uint64_t fingerprint(const proxy::CacheKey& key);
  std::size_t home(std::uint64_t fp) const;
  std::size_t find(std::uint64_t fp) const;  // kNone when absent
  std::size_t find_or_add(std::uint64_t fp);
  Counts counts_at(std::size_t slot) const;
  void store_at(std::size_t slot, const Counts& c);  // empties the slot when nothing is left
  void erase_at(std::size_t slot);
  void grow_table();
  void make_room();
  void grow_ring();
  void compact();
  void pop_front();

  std::uint64_t capacity_;
  std::size_t ring_max_, table_max_;
  Words ring_;  // fingerprints; the live ones and those forgotten
  std::size_t ring_cap_ = 0, head_ = 0, held_ = 0;
  Words table_;  // fingerprint << 16 | flags and counts; 0 is empty
  std::size_t table_size_ = 0, table_used_ = 0;
  std::unordered_map<std::uint64_t, Counts> overflow_;  // counts too large for a table slot
  std::uint64_t live_ = 0, forgotten_ = 0;
  std::uint64_t ring_steps_ = 0;
};

}  // namespace quorvane::server
