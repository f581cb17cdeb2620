#include "proxy/server/query_stats.h"

#include <algorithm>

namespace quorvane::server {
namespace {

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The values of a text's first record.
void fill(QueryStats& s, bool hit, std::uint64_t micros, std::uint64_t now) {
  s.count.store(1, std::memory_order_relaxed);
  s.hits.store(hit ? 1 : 0, std::memory_order_relaxed);
  s.misses.store(hit ? 0 : 1, std::memory_order_relaxed);
  s.latency_total_us.store(micros, std::memory_order_relaxed);
  s.latency_max_us.store(micros, std::memory_order_relaxed);
  s.latency_min_us.store(micros, std::memory_order_relaxed);
  s.first_seen.store(now, std::memory_order_relaxed);
  s.last_seen.store(now, std::memory_order_relaxed);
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
      QueryStats& s = it->second;
      s.count.fetch_add(1, std::memory_order_relaxed);
      (hit ? s.hits : s.misses).fetch_add(1, std::memory_order_relaxed);
      s.latency_total_us.fetch_add(micros, std::memory_order_relaxed);
      raise_to(s.latency_max_us, micros);
      lower_to(s.latency_min_us, micros);
      const bool back = now < s.last_seen.load(std::memory_order_relaxed);
      s.last_seen.store(now, std::memory_order_relaxed);
      if (back) note_moved_back();
      return;
    }
  }
  const Text* text = nullptr;
  QueryStats* stats = nullptr;
  {
    Text key(query);  // made before the lock
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(std::move(key));
    // Another record inserted the text meanwhile: its values are overwritten, and it stays filed
    // once, by the record that inserted it.
    const bool back = !inserted && now < it->second.last_seen.load(std::memory_order_relaxed);
    fill(it->second, hit, micros, now);
    if (!inserted) {
      if (back) note_moved_back();
      return;
    }
    text = &it->first;
    stats = &it->second;
  }
  make_room_and_file(text, stats, now);
}

void QueryStatsMap::make_room_and_file(const Text* text, QueryStats* stats, std::uint64_t seen) {
  std::vector<Node> gone;  // freed once no lock is held
  std::lock_guard lock(order_mu_);
  // Room is made before the new entry is filed, so it can never be its own victim: after the wall
  // clock steps back, a new text has the smallest last_seen of all, and filing it first would
  // evict it at once and keep every new text out until the clock passes the old values again.
  if (!order_.empty() && order_.size() >= capacity_ && moved_back_.exchange(false, std::memory_order_acquire)) {
    refile_all();
  }
  while (!order_.empty() && order_.size() >= capacity_) {
    std::pop_heap(order_.begin(), order_.end(), GoesLater{});
    Place& first = order_.back();
    ++eviction_reads_;
    const std::uint64_t last_seen = first.stats->last_seen.load(std::memory_order_relaxed);
    if (last_seen != first.seen) {
      // Seen again since it was filed (later, or earlier when the clock stepped back): filed again
      // at its last_seen, behind the others there.
      first.seen = last_seen;
      first.filed = next_filed_++;
      std::push_heap(order_.begin(), order_.end(), GoesLater{});
      continue;
    }
    auto& shard = entries_.shard_for(*first.text);
    {
      std::unique_lock shard_lock(shard.mu);
      gone.push_back(shard.map.extract(*first.text));
    }
    order_.pop_back();
  }
  order_.push_back(Place{seen, next_filed_++, text, stats});
  std::push_heap(order_.begin(), order_.end(), GoesLater{});
}

void QueryStatsMap::note_moved_back() { moved_back_.store(true, std::memory_order_release); }

void QueryStatsMap::refile_all() {
  // An entry whose last_seen moved takes a new filing number, so among equal last_seen it goes
  // after those that stayed, as a lazy correction files it. A record that read the clock just
  // before a second turned and stored after another's newer second also lands here: at most one
  // pass per eviction, whatever moved back meanwhile.
  for (Place& p : order_) {
    const std::uint64_t last_seen = p.stats->last_seen.load(std::memory_order_relaxed);
    if (last_seen != p.seen) {
      p.seen = last_seen;
      p.filed = next_filed_++;
    }
  }
  eviction_reads_ += order_.size();
  std::make_heap(order_.begin(), order_.end(), GoesLater{});
}

std::uint64_t QueryStatsMap::eviction_reads() const {
  std::lock_guard lock(order_mu_);
  return eviction_reads_;
}

std::vector<QueryStatsRow> QueryStatsMap::snapshot() const {
  std::vector<QueryStatsRow> out;
  entries_.for_each([&](const Text& q, const QueryStats& s) {
    out.push_back(QueryStatsRow{std::string(q), s.count.load(), s.hits.load(), s.misses.load(),
                                s.latency_total_us.load(), s.latency_max_us.load(), s.latency_min_us.load(),
                                s.first_seen.load(), s.last_seen.load()});
  });
  return out;
}

}  // namespace quorvane::server
