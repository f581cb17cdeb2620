#pragma once
// A hash map split into independently locked shards, so concurrent roads touching different
// keys rarely meet on one lock. Locks are held only inside each call, never across an await.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace quorvane::proxy {

template <class K, class V, class Hash = std::hash<K>, std::size_t kShards = 32>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };

  Shard& shard_for(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard_for(const K& key) const { return shards_[Hash{}(key) % kShards]; }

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
