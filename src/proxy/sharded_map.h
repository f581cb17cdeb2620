#pragma once
// A hash map split into independently locked shards, so concurrent roads touching different
// keys rarely meet on one lock. Locks are held only inside each call, never across an await.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text_hash.h"

namespace quorvane::proxy {

// Hashes std::string and std::string_view alike, so a map keyed by text can be searched with a
// view (with std::equal_to<> as its equality) and no copy of the text is made for the search.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_text(s)); }
};

template <class K, class V, class Hash = std::hash<K>, std::size_t kShards = 32, class Eq = std::equal_to<K>,
          class Alloc = std::allocator<std::pair<const K, V>>>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash, Eq, Alloc> map;
  };

  Shard& shard_for(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard_for(const K& key) const { return shards_[Hash{}(key) % kShards]; }
  // The shard of a key given in another form the hash accepts (transparent hashes only).
  template <class Q>
    requires requires { typename Hash::is_transparent; }
  Shard& shard_for(const Q& key) {
    return shards_[Hash{}(key) % kShards];
  }
  template <class Q>
    requires requires { typename Hash::is_transparent; }
  const Shard& shard_for(const Q& key) const {
    return shards_[Hash{}(key) % kShards];
  }

  // Calls fn(key, value) for every entry, holding one shard's read lock at a time.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  std::array<Shard, kShards>& shards() { return shards_; }

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace quorvane::proxy
