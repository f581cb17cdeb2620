#include "proxy/server/ghost_queue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace quorvane::server {
namespace {

// Table slot: fingerprint (48 bits) << 16 | in index (bit 15) | overflowed (bit 14)
// | forgotten copies (bits 7..13) | live copies (bits 0..6).
// The counts say how many of a fingerprint's copies in the ring are forgotten, not which: the
// forgotten ones are always its oldest copies, since take() forgets every live copy at once and
// remember() appends behind all of them. The front relies on it (pop_front, make_room, compact):
// a copy it meets while its fingerprint has forgotten copies is dropped as one of those. Forgetting
// only some copies, or queueing one anywhere but at the back, would need a mark on each copy.
// A slot in the index always has a live copy: the copy that put it there, or a later one.
constexpr std::uint64_t kInIndex = 1u << 15;
constexpr std::uint64_t kOverflowed = 1u << 14;
constexpr std::uint64_t kCountMax = 0x7F;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDull;
  z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return z ^ (z >> 33);
}

// Sizes are bounded so that no size computation can overflow, whatever capacity is configured.
constexpr std::size_t kSizeLimit = std::numeric_limits<std::size_t>::max() / 64;

__extension__ typedef unsigned __int128 U128;

std::size_t bounded(std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, kSizeLimit)); }

}  // namespace

GhostQueue::Words GhostQueue::words(std::size_t count, bool zeroed) {
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) throw std::bad_array_new_length();
  auto* p = static_cast<std::uint64_t*>(entry_heap::allocate(count * sizeof(std::uint64_t)).at);
  if (zeroed) std::memset(p, 0, count * sizeof(std::uint64_t));
  return Words(p, GhostWordsFree{count});
}

GhostQueue::GhostQueue(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {
  // The ring holds the live copies plus those forgotten but not yet reached by the front; a
  // quarter more than the capacity keeps compaction to at most one pass per quarter-ring of
  // pushes. The table keeps its load at or below 0.8 with every ring slot distinct.
  const std::size_t cap = bounded(capacity_);
  ring_max_ = cap + cap / 4 + 16;
  table_max_ = ring_max_ + ring_max_ / 4 + 16;
}

std::uint64_t GhostQueue::fingerprint(const proxy::CacheKey& key) {
  // Keys are digests, but every word is folded in so that no part of a key is ignored.
  std::uint64_t h = mix(key.word(3));
  h = mix(h ^ key.word(2));
  h = mix(h ^ key.word(1));
  h = mix(h ^ key.word(0)) >> 16;
  return h == 0 ? 1 : h;
}

std::size_t GhostQueue::home(std::uint64_t fp) const {
  // Multiply-shift onto [0, table_size_): any size, no division.
  const U128 spread = static_cast<U128>(fp * 0x9E3779B97F4A7C15ull) * table_size_;
  return static_cast<std::size_t>(spread >> 64);
}

std::size_t GhostQueue::find(std::uint64_t fp) const {
  if (table_size_ == 0) return kNone;
  for (std::size_t i = home(fp);; i = i + 1 == table_size_ ? 0 : i + 1) {
    const std::uint64_t v = table_[i];
    if (v == 0) return kNone;
    if ((v >> 16) == fp) return i;
  }
}

std::size_t GhostQueue::find_or_add(std::uint64_t fp) {
  const std::size_t at = find(fp);
  if (at != kNone) return at;
  if ((table_used_ + 1) * 5 > table_size_ * 4) grow_table();
  std::size_t i = home(fp);
  while (table_[i] != 0) i = i + 1 == table_size_ ? 0 : i + 1;
  table_[i] = fp << 16;  // no copies yet: the caller stores some before anyone looks
  ++table_used_;
  return i;
}

GhostQueue::Counts GhostQueue::counts_at(std::size_t slot) const {
  assert(slot < table_size_);  // every copy in the ring has its fingerprint's slot
  const std::uint64_t v = table_[slot];
  Counts c{(v & kInIndex) != 0, v & kCountMax, (v >> 7) & kCountMax};
  if (v & kOverflowed) {
    c = overflow_.at(v >> 16);
    c.in_index = (v & kInIndex) != 0;
  }
  assert(!c.in_index || c.live > 0);
  return c;
}

void GhostQueue::store_at(std::size_t slot, const Counts& c) {
  const std::uint64_t fp = table_[slot] >> 16;
  if (table_[slot] & kOverflowed) overflow_.erase(fp);
  if (c.live == 0 && c.forgotten == 0) {
    erase_at(slot);
    return;
  }
  std::uint64_t v = fp << 16 | (c.in_index ? kInIndex : 0);
  if (c.live <= kCountMax && c.forgotten <= kCountMax) {
    v |= c.forgotten << 7 | c.live;
  } else {
    v |= kOverflowed;
    overflow_[fp] = Counts{false, c.live, c.forgotten};
  }
  table_[slot] = v;
}

void GhostQueue::erase_at(std::size_t slot) {
  // Linear probing without tombstones: later members of the run move back into the hole
  // unless their home lies cyclically after it.
  std::size_t hole = slot;
  for (std::size_t j = hole;;) {
    j = j + 1 == table_size_ ? 0 : j + 1;
    if (table_[j] == 0) break;
    const std::size_t h = home(table_[j] >> 16);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!stays) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
  --table_used_;
}

void GhostQueue::grow_table() {
  const std::size_t size = std::min(std::max<std::size_t>(table_size_ + table_size_ / 2, 64), table_max_);
  auto old = std::move(table_);
  const std::size_t old_size = table_size_;
  table_ = words(size, true);
  table_size_ = size;
  for (std::size_t k = 0; k < old_size; ++k) {
    if (old[k] == 0) continue;
    std::size_t i = home(old[k] >> 16);
    while (table_[i] != 0) i = i + 1 == table_size_ ? 0 : i + 1;
    table_[i] = old[k];
  }
}

bool GhostQueue::contains(const proxy::CacheKey& key) const {
  const std::size_t at = find(fingerprint(key));
  return at != kNone && (table_[at] & kInIndex) != 0;
}

bool GhostQueue::take(const proxy::CacheKey& key) {
  const std::size_t at = find(fingerprint(key));
  if (at == kNone || (table_[at] & kInIndex) == 0) return false;
  Counts c = counts_at(at);
  // Every live copy at once, so that the forgotten copies stay the fingerprint's oldest.
  live_ -= c.live;
  forgotten_ += c.live;
  c.forgotten += c.live;
  c.live = 0;
  c.in_index = false;
  store_at(at, c);
  return true;
}

void GhostQueue::pop_front() {
  while (held_ > 0) {
    const std::uint64_t fp = ring_[head_];
    head_ = head_ + 1 == ring_cap_ ? 0 : head_ + 1;
    --held_;
    ++ring_steps_;
    const std::size_t at = find(fp);
    Counts c = counts_at(at);
    if (c.forgotten > 0) {  // a copy already taken out of the queue: not a key of it
      --c.forgotten;
      --forgotten_;
      store_at(at, c);
      continue;
    }
    --c.live;
    --live_;
    c.in_index = false;
    store_at(at, c);
    return;
  }
}

void GhostQueue::remember(const proxy::CacheKey& key) {
  while (live_ >= capacity_) pop_front();
  make_room();
  const std::uint64_t fp = fingerprint(key);
  std::size_t tail = head_ + held_;
  if (tail >= ring_cap_) tail -= ring_cap_;
  ring_[tail] = fp;
  ++held_;
  ++ring_steps_;
  const std::size_t at = find_or_add(fp);
  Counts c = counts_at(at);
  ++c.live;
  c.in_index = true;
  store_at(at, c);
  ++live_;
}

void GhostQueue::make_room() {
  if (held_ < ring_cap_) return;
  // Forgotten copies at the front go for free; compaction pays when they make up a quarter of
  // the ring, or when the ring may not grow any more (then live < capacity leaves a quarter).
  while (held_ > 0 && forgotten_ > 0) {
    const std::size_t at = find(ring_[head_]);
    Counts c = counts_at(at);
    if (c.forgotten == 0) break;
    --c.forgotten;
    --forgotten_;
    store_at(at, c);
    head_ = head_ + 1 == ring_cap_ ? 0 : head_ + 1;
    --held_;
    ++ring_steps_;
  }
  if (held_ < ring_cap_) return;
  if (forgotten_ > 0 && (ring_cap_ == ring_max_ || forgotten_ * 4 >= held_)) compact();
  if (held_ == ring_cap_) grow_ring();
}

void GhostQueue::grow_ring() {
  const std::size_t size = std::min(std::max<std::size_t>(ring_cap_ + ring_cap_ / 2, 64), ring_max_);
  Words ring = words(size, false);
  for (std::size_t k = 0, i = head_; k < held_; ++k, i = i + 1 == ring_cap_ ? 0 : i + 1) ring[k] = ring_[i];
  ring_ = std::move(ring);
  ring_cap_ = size;
  head_ = 0;
}

void GhostQueue::compact() {
  // Front to back, so the forgotten copies met first are the ones counted as forgotten.
  std::size_t kept = 0;
  std::size_t w = head_;
  for (std::size_t k = 0, r = head_; k < held_; ++k, r = r + 1 == ring_cap_ ? 0 : r + 1) {
    ++ring_steps_;
    const std::uint64_t fp = ring_[r];
    const std::size_t at = find(fp);
    Counts c = counts_at(at);
    if (c.forgotten > 0) {
      --c.forgotten;
      --forgotten_;
      store_at(at, c);
      continue;
    }
    ring_[w] = fp;
    w = w + 1 == ring_cap_ ? 0 : w + 1;
    ++kept;
  }
  held_ = kept;
}

void GhostQueue::clear() {
  ring_.reset();
  table_.reset();
  overflow_.clear();
  ring_cap_ = head_ = held_ = 0;
  table_size_ = table_used_ = 0;
  live_ = forgotten_ = 0;
}

std::size_t GhostQueue::footprint_bytes() const {
  return (ring_cap_ + table_size_) * sizeof(std::uint64_t) + overflow_.size() * (sizeof(Counts) + 32);
}

}  // namespace quorvane::server
