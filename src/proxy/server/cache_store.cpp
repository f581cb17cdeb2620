#include "proxy/server/cache_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/heap_trim.h"
#include "proxy/records_json.h"

namespace quorvane::server {
namespace {

using std::chrono::nanoseconds;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kNsMax = std::numeric_limits<std::int64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// Both operands are non-negative durations.
nanoseconds sat_add(nanoseconds a, nanoseconds b) {
  return b.count() > kNsMax - a.count() ? nanoseconds(kNsMax) : a + b;
}

std::int64_t clamp_ns(nanoseconds d) { return d.count() < 0 ? 0 : d.count(); }

// The float-to-integer conversion of the jitter: truncation toward zero, saturating at both ends.
std::uint64_t f32_to_u64(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 18446744073709551616.0f) return kU64Max;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t estimate(const proxy::PackedResults& results, const std::string& owner,
                       const std::optional<std::string_view>& key_text) {
  std::uint64_t n = 256;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const proxy::PackedResult hit = results[i];
    n = sat_add(n, hit.id.size());
    n = sat_add(n, hit.content.size());
    n = sat_add(n, 4);
    if (hit.metadata_json) n = sat_add(n, hit.metadata_json->size());
  }
  n = sat_add(n, owner.size());
  if (key_text) n = sat_add(n, key_text->size());
  return n;
}

proxy::PackedResults pack(const proxy::QueryResponse& r, const std::optional<std::string_view>& key_text) {
  return proxy::PackedResults(r.results, key_text.value_or(std::string_view()));
}

StoredResponse stored(const proxy::QueryResponse& r, const std::optional<std::string_view>& key_text) {
  return StoredResponse{pack(r, key_text), r.cache_status, r.took_ms, r.generated_at, r.miss_reason};
}

void put_le(unsigned char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

namespace {

// The result-list digest, fed one result at a time from either form of a result list.
class ResultsHasher {
 public:
  explicit ResultsHasher(std::size_t count) {
    put_le(buf_, count, 8);
    h_.update(std::string_view(reinterpret_cast<const char*>(buf_), 8));
  }
  void add(std::string_view id, float score, std::string_view content, std::optional<std::string_view> metadata) {
    h_.update(id);
    put_le(buf_, std::bit_cast<std::uint32_t>(score), 4);
    h_.update(std::string_view(reinterpret_cast<const char*>(buf_), 4));
    h_.update(content);
    if (metadata) h_.update(*metadata);
  }
  Digest32 finalize() { return h_.finalize(); }

 private:
  Blake3Hasher h_;
  unsigned char buf_[8];
};

}  // namespace

Digest32 cache::hash_results(const std::vector<proxy::SearchResult>& results) {
  ResultsHasher h(results.size());
  for (const auto& r : results) {
    if (r.has_metadata()) {
      h.add(r.id, r.score, r.content, proxy::compact_json(*r.metadata));
    } else {
      h.add(r.id, r.score, r.content, std::nullopt);
    }
  }
  return h.finalize();
}

template <>
Digest32 cache::hash_results(const proxy::PackedResults& results) {
  ResultsHasher h(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const proxy::PackedResult r = results[i];
    h.add(r.id, r.score, r.content, r.metadata_json);
  }
  return h.finalize();
}

nanoseconds saturating_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kNsMax / 1'000'000'000);
  return secs > kMaxSecs ? nanoseconds(kNsMax) : nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000);
}

CacheSettings cache_settings_from(const config::ProxyConfig& proxy) {
  using P = config::ProxyConfig;
  CacheSettings s;
  s.fresh_ttl = saturating_seconds(proxy.fresh_duration_secs.value_or(P::kDefaultFreshSecs));
  s.stale_window = saturating_seconds(proxy.stale_duration_secs.value_or(P::kDefaultStaleSecs));
  s.capacity = proxy.max_entries.value_or(P::kDefaultMaxEntries);
  s.jitter = proxy.effective_ttl_jitter();
  s.memory_budget = proxy.cache.max_memory_bytes();
  return s;
}

proxy::QueryResponse StoredResponse::unpacked() const {
  proxy::QueryResponse r;
  r.results = results.unpacked();
  r.cache_status = cache_status;
  r.took_ms = took_ms;
  r.generated_at = generated_at;
  r.miss_reason = miss_reason;
  return r;
}

CacheEntry::CacheEntry(const proxy::QueryResponse& response_, std::string upstream_id_, std::string context_id_,
                       std::optional<std::string_view> key_text_, SteadyTime cached_at_,
                       std::optional<std::int64_t> stored_at_ms_)
    : response(stored(response_, key_text_)),
      upstream_id(std::move(upstream_id_)),
      context_id(std::move(context_id_)),
      key_text(key_text_ ? std::optional<std::string_view>(response.results.label()) : std::nullopt),
      cached_at(cached_at_),
      stored_at_ms(stored_at_ms_),
      result_hash(cache::hash_results(response.results)),
      estimated_size_(estimate(response.results, upstream_id, key_text)) {}

CacheEntry::~CacheEntry() { note_freed(static_cast<std::size_t>(std::min<std::uint64_t>(estimated_size_, SIZE_MAX))); }

CacheStore::CacheStore(Settings s, std::shared_ptr<proxy::CdcBus> bus, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      bus_(std::move(bus)),
      jitter_(std::isnan(s.jitter) ? 0.0f : std::clamp(s.jitter, 0.0f, 1.0f)),
      fresh_ns_(clamp_ns(s.fresh_ttl)),
      stale_ns_(clamp_ns(s.stale_window)),
      capacity_(s.capacity),
      memory_budget_(s.memory_budget),
      queues_(std::max<std::uint64_t>(s.capacity, 1)) {
  queues_.small_target = std::max<std::uint64_t>(s.capacity / 10, 1);
  queues_.main_target = s.capacity > queues_.small_target ? s.capacity - queues_.small_target : 0;
  const std::int64_t fresh = fresh_ns_.load(std::memory_order_relaxed);
  const std::int64_t limit = sat_add(nanoseconds(fresh), nanoseconds(stale_ns_.load(std::memory_order_relaxed))).count();
  const std::int64_t now = clock_->now().time_since_epoch().count();
  for (Shard& sh : shards_) {
    sh.ledger.at = now;
    sh.ledger.fresh = fresh;
    sh.ledger.limit = limit;
  }
}

void CacheStore::add_bytes(std::uint64_t n) {
  std::uint64_t cur = bytes_in_use_.load(std::memory_order_relaxed);
  while (!bytes_in_use_.compare_exchange_weak(cur, sat_add(cur, n), std::memory_order_relaxed)) {
  }
}

void CacheStore::sub_bytes(std::uint64_t n) {
  std::uint64_t cur = bytes_in_use_.load(std::memory_order_relaxed);
  while (!bytes_in_use_.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

void CacheStore::raise_frequency(const CacheEntry& e) {
  auto& freq = e.access_frequency;
  std::uint8_t f = freq.load(std::memory_order_relaxed);
  while (f < 3 && !freq.compare_exchange_weak(f, static_cast<std::uint8_t>(f + 1), std::memory_order_relaxed)) {
  }
}

CacheStore::EntryPtr CacheStore::get(const CacheKey& key) const {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  raise_frequency(*it->second.entry);
  return it->second.entry;
}

Freshness CacheStore::freshness(const CacheKey& key) const {
  SteadyTime cached_at;
  {
    Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return Freshness::Absent;
    cached_at = it->second.cached_at;
  }
  return grade(key, cached_at);
}

CacheStore::Probe CacheStore::probe(const CacheKey& key) const {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return {};
  const Freshness f = grade(key, it->second.cached_at);
  if (f == Freshness::Expired) return {f, nullptr};
  raise_frequency(*it->second.entry);
  return {f, it->second.entry};
}

CacheStore::EntryPtr CacheStore::get_if_fresh(const CacheKey& key, const Clock& clock, SteadyTime now) const {
  if (&clock != clock_.get()) now = clock_->now();
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end() || grade_at(key, it->second.cached_at, now) != Freshness::Fresh) return nullptr;
  raise_frequency(*it->second.entry);
  return it->second.entry;
}

Freshness CacheStore::grade_at(const CacheKey& key, SteadyTime cached_at, SteadyTime now) const {
  const nanoseconds age = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(now - cached_at));
  const nanoseconds fresh(fresh_ns_.load(std::memory_order_relaxed));
  const nanoseconds stale(stale_ns_.load(std::memory_order_relaxed));
  nanoseconds fresh_deadline = fresh;
  if (jitter_ > 0.0f) {
    const auto whole = fresh.count() / 1'000'000'000;
    const auto frac = fresh.count() % 1'000'000'000;
    const float secs = static_cast<float>(whole) + static_cast<float>(frac) / 1e9f;
    const float extra = secs * ((static_cast<float>(key.bytes[0]) / 255.0f) * jitter_);
    fresh_deadline = sat_add(fresh, saturating_seconds(f32_to_u64(extra)));
  }
  const nanoseconds stale_deadline = sat_add(fresh_deadline, stale);
  if (age < fresh_deadline) return Freshness::Fresh;
  if (age < stale_deadline) return Freshness::Stale;
  return Freshness::Expired;
}

CacheStore::EntryPtr CacheStore::insert(const CacheKey& key, std::string key_text, const proxy::QueryResponse& response,
                                        std::string owner, std::string context) {
  std::optional<std::string> payload;
  if (bus_) {
    auto json = proxy::to_json(response);
    if (json.ok()) payload = std::move(json).value();
  }
  const SteadyTime now = clock_->now();
  const std::int64_t wall = clock_->unix_millis();
  std::optional<std::string> event_key;
  std::optional<std::string> event_owner;
  if (payload) {
    event_key = key_text;
    event_owner = owner;
  }
  auto entry = std::make_shared<const CacheEntry>(response, std::move(owner), std::move(context),
                                                  std::string_view(key_text), now, wall);
  const std::uint64_t size = entry->estimated_size();

  bool replaced = false;
  {
    // The byte count moves in the same critical section as the map, so it always matches the
    // entries present and a concurrent removal or clear can never take away more than was added.
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, fresh_key] = s.map.try_emplace(key, Slot{entry, now});
    Slot& slot = it->second;
    std::lock_guard ledger(s.ledger_mu);
    if (!fresh_key) {
      const std::uint64_t old = slot.entry->estimated_size();
      s.ledger.unlink(slot);  // its clock restarts
      slot.entry = entry;
      slot.cached_at = now;
      replaced = true;
      if (size >= old) {
        add_bytes(size - old);
      } else {
        sub_bytes(old - size);
      }
      s.bytes = sat_add(s.bytes - std::min(s.bytes, old), size);
    } else {
      add_bytes(size);
      s.bytes = sat_add(s.bytes, size);
    }
    s.ledger.link(slot);
  }
  if (!replaced) {
    std::lock_guard lock(queue_mu_);
    admit(key);
  }
  if (payload) bus_->publish(proxy::CdcEventKind::Upsert, std::move(*event_key), std::move(*payload), std::move(*event_owner));
  request_trim(TrimCause::Evicted);  // what the evictions above let go, off this thread
  return entry;
}

CacheStore::EntryPtr CacheStore::remove(const CacheKey& key) {
  Shard& s = shard(key);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  EntryPtr e = std::move(it->second.entry);
  {
    std::lock_guard ledger(s.ledger_mu);
    s.ledger.unlink(it->second);
  }
  s.map.erase(it);
  sub_bytes(e->estimated_size());
  s.bytes -= std::min(s.bytes, e->estimated_size());
  return e;
}

void CacheStore::clear(const std::function<void()>& letting_go) {
  // The entries, the map's nodes and the queues' keys are taken out whole, each shard's map by a
  // swap under its lock, and freed after every lock is released: a clear holds up lookups only
  // for the swaps, and the caller decides where the freeing happens (the Python module lets
  // the interpreter run meanwhile).
  std::array<decltype(Shard::map), kShards> dropped;
  std::deque<CacheKey> small, main;
  {
    std::lock_guard qlock(queue_mu_);
    for (std::size_t i = 0; i < kShards; ++i) {
      Shard& s = shards_[i];
      std::unique_lock lock(s.mu);
      {
        std::lock_guard ledger(s.ledger_mu);
        s.ledger.reset();
      }
      dropped[i].swap(s.map);
      sub_bytes(std::exchange(s.bytes, 0));
    }
    small.swap(queues_.small);
    main.swap(queues_.main);
    queues_.ghost.clear();
  }
  if (letting_go) letting_go();
  for (auto& map : dropped) map = {};
  small = {};
  main = {};
  request_trim(TrimCause::Emptied);
  if (bus_) bus_->publish(proxy::CdcEventKind::Invalidate, "", "", "");
}

void CacheStore::set_windows(nanoseconds fresh_ttl, nanoseconds stale_window) {
  fresh_ns_.store(clamp_ns(fresh_ttl), std::memory_order_relaxed);
  stale_ns_.store(clamp_ns(stale_window), std::memory_order_relaxed);
}

void CacheStore::set_capacity(std::uint64_t capacity) { capacity_.store(capacity, std::memory_order_relaxed); }

void CacheStore::set_memory_budget(std::uint64_t budget) { memory_budget_.store(budget, std::memory_order_relaxed); }

void CacheStore::shrink_to_budget(std::uint64_t budget) {
  memory_budget_.store(budget, std::memory_order_relaxed);
  if (budget == 0) return;
  std::lock_guard lock(queue_mu_);
  while (bytes_in_use() > budget)
    if (!evict_one()) break;
  request_trim(TrimCause::Evicted);
}

// ---------------------------------------------------------------------------------------------
// Eviction queues; everything below runs with the queue lock held.

std::uint8_t CacheStore::take_frequency(const CacheKey& key) {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? 0 : it->second.entry->access_frequency.exchange(0, std::memory_order_relaxed);
}

void CacheStore::remember_ghost(const CacheKey& key) { queues_.ghost.remember(key); }

bool CacheStore::evict_from_small() {
  Queues& q = queues_;
  for (std::size_t n = q.small.size(); n > 0 && !q.small.empty(); --n) {
    const CacheKey key = q.small.front();
    q.small.pop_front();
    if (take_frequency(key) > 0) {
      q.main.push_back(key);
      continue;
    }
    const bool evicted = remove(key) != nullptr;
    remember_ghost(key);
    if (evicted) return true;
  }
  return false;
}

bool CacheStore::evict_from_main() {
  Queues& q = queues_;
  for (std::size_t n = q.main.size(); n > 0 && !q.main.empty(); --n) {
    const CacheKey key = q.main.front();
    q.main.pop_front();
    if (take_frequency(key) > 0) {
      q.main.push_back(key);
      continue;
    }
    if (remove(key) != nullptr) return true;
  }
  return false;
}

bool CacheStore::evict_one() {
  if (!queues_.small.empty() && evict_from_small()) return true;
  return !queues_.main.empty() && evict_from_main();
}

void CacheStore::admit(const CacheKey& key) {
  Queues& q = queues_;
  if (q.ghost.take(key)) {  // one table lookup, every copy included
    q.main.push_back(key);
  } else {
    q.small.push_back(key);
  }
  const std::uint64_t limit = sat_add(q.small_target, q.main_target);
  while (sat_add(q.small.size(), q.main.size()) > limit)
    if (!evict_one()) break;
  const std::uint64_t budget = memory_budget();
  if (budget > 0) {
    while (bytes_in_use() > budget)
      if (!evict_one()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// The census: per shard, entries in order of cached_at with their grades counted.

CacheStore::Grade CacheStore::Ledger::grade(const Slot& s) const {
  const std::int64_t age = std::max<std::int64_t>(0, at - s.cached_at.time_since_epoch().count());
  if (age < fresh) return Grade::Fresh;
  if (age < limit) return Grade::Stale;
  return Grade::Expired;
}

void CacheStore::Ledger::link(Slot& s) {
  // Inserts read the clock before taking the shard lock, so one may arrive a moment behind a
  // racing one: it goes back past the few newer entries to keep the order.
  Slot* before = newest;
  while (before != nullptr && before->cached_at > s.cached_at) before = before->older;
  s.older = before;
  s.newer = before != nullptr ? before->newer : oldest;
  (s.newer != nullptr ? s.newer->older : newest) = &s;
  (before != nullptr ? before->newer : oldest) = &s;
  ++count;
  const Grade g = grade(s);
  if (g == Grade::Stale) ++stale;
  if (g == Grade::Expired) ++expired;
  // Grades only age from newer to older, so s starts a grade's run exactly when the entry
  // before it is of an older grade.
  const Grade prev = before != nullptr ? grade(*before) : Grade::Expired;
  if (g == Grade::Fresh && prev != Grade::Fresh) first_fresh = &s;
  if (g != Grade::Expired && prev == Grade::Expired) first_live = &s;
}

void CacheStore::Ledger::unlink(Slot& s) {
  const Grade g = grade(s);
  if (g == Grade::Stale) --stale;
  if (g == Grade::Expired) --expired;
  --count;
  if (first_fresh == &s) first_fresh = s.newer;
  if (first_live == &s) first_live = s.newer;
  (s.older != nullptr ? s.older->newer : oldest) = s.newer;
  (s.newer != nullptr ? s.newer->older : newest) = s.older;
  s.older = s.newer = nullptr;
}

std::uint64_t CacheStore::Ledger::advance(std::int64_t now, std::int64_t fresh_ns, std::int64_t limit_ns) {
  std::uint64_t steps = 0;
  if (fresh_ns != fresh || limit_ns != limit) {
    // New windows: grade everything again, once.
    at = std::max(at, now);
    fresh = fresh_ns;
    limit = limit_ns;
    stale = expired = 0;
    first_fresh = first_live = nullptr;
    for (Slot* s = newest; s != nullptr; s = s->older, ++steps) {
      const Grade g = grade(*s);
      if (g == Grade::Fresh) first_fresh = s;
      if (g != Grade::Expired) first_live = s;
      if (g == Grade::Stale) ++stale;
      if (g == Grade::Expired) ++expired;
    }
    return steps;
  }
  // A census that read the clock a moment before another one counts as of the later reading.
  if (now <= at) return 0;
  at = now;
  for (; first_fresh != nullptr && grade(*first_fresh) != Grade::Fresh; first_fresh = first_fresh->newer, ++steps)
    ++stale;
  for (; first_live != nullptr && first_live != first_fresh && grade(*first_live) == Grade::Expired;
       first_live = first_live->newer, ++steps) {
    --stale;
    ++expired;
  }
  return steps;
}

void CacheStore::Ledger::reset() {
  oldest = newest = first_fresh = first_live = nullptr;
  count = stale = expired = 0;
}

FreshnessCensus CacheStore::freshness_census() const {
  const std::int64_t fresh = fresh_ttl().count();
  const std::int64_t limit = sat_add(nanoseconds(fresh), stale_window()).count();
  const std::int64_t now = clock_->now().time_since_epoch().count();
  FreshnessCensus c;
  std::uint64_t steps = 0;
  for (const Shard& s : shards_) {
    std::lock_guard ledger(s.ledger_mu);
    steps += s.ledger.advance(now, fresh, limit);
    c.stale += s.ledger.stale;
    c.expired += s.ledger.expired;
    c.fresh += s.ledger.count - s.ledger.stale - s.ledger.expired;
  }
  if (steps > 0) census_steps_.fetch_add(steps, std::memory_order_relaxed);
  c.total = len();
  c.max_entries = capacity();
  c.bytes_in_use = bytes_in_use();
  return c;
}

// ---------------------------------------------------------------------------------------------
// Whole-map reads.

std::vector<std::pair<CacheKey, CacheStore::EntryPtr>> CacheStore::entries() const {
  std::vector<std::pair<CacheKey, EntryPtr>> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& kv : s.map) out.emplace_back(kv.first, kv.second.entry);
  }
  return out;
}

std::uint64_t CacheStore::len() const {
  std::uint64_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

CacheStore::QueueState CacheStore::queue_state() const {
  std::lock_guard lock(queue_mu_);
  return {queues_.small.size(),       queues_.main.size(),        static_cast<std::size_t>(queues_.ghost.size()),
          queues_.small_target,        queues_.main_target,        queues_.ghost.capacity(),
          queues_.ghost.footprint_bytes(), queues_.ghost.ring_steps()};
}

bool CacheStore::in_small(const CacheKey& key) const {
  std::lock_guard lock(queue_mu_);
  return std::find(queues_.small.begin(), queues_.small.end(), key) != queues_.small.end();
}

bool CacheStore::in_main(const CacheKey& key) const {
  std::lock_guard lock(queue_mu_);
  return std::find(queues_.main.begin(), queues_.main.end(), key) != queues_.main.end();
}

bool CacheStore::is_ghost(const CacheKey& key) const {
  std::lock_guard lock(queue_mu_);
  return queues_.ghost.contains(key);
}

}  // namespace quorvane::server
