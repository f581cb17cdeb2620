#include "proxy/server/cache_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <time.h>

#include "common/memory_release.h"
#include "common/runtime/runtime.h"
#include "proxy/records_json.h"
#include "proxy/server/entry_heap.h"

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

std::uint64_t estimate(const proxy::PackedResults& results, std::string_view owner,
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

// The block under construction on this thread and where its texts go: set by EntryBlock::allocate
// just before the entry's constructor reads them.
thread_local const std::byte* t_entry_block = nullptr;
thread_local std::byte* t_entry_tail = nullptr;

// Where an entry lies in its block and its key in the entry: the same for every entry, noted by
// each constructor.
std::atomic<std::ptrdiff_t> g_entry_in_block{-1}, g_key_in_entry{-1};

// The allocator an entry's block is made with: the shared count and the entry, then `tail_bytes`
// of texts.
template <class T>
struct EntryBlock {
  using value_type = T;
  std::size_t tail_bytes;

  explicit EntryBlock(std::size_t tail) noexcept : tail_bytes(tail) {}
  template <class U>
  EntryBlock(const EntryBlock<U>& o) noexcept : tail_bytes(o.tail_bytes) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) >= alignof(std::uint32_t) && sizeof(T) % alignof(std::uint32_t) == 0);
    auto* p = static_cast<std::byte*>(entry_heap::allocate_entry(n * sizeof(T) + tail_bytes).at);
    t_entry_block = p;
    t_entry_tail = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { entry_heap::deallocate(p, n * sizeof(T) + tail_bytes); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) noexcept {
    p->~U();
  }
  friend bool operator==(const EntryBlock& a, const EntryBlock& b) noexcept { return a.tail_bytes == b.tail_bytes; }
};

namespace {

std::uint32_t text_bytes(std::string_view s) {
  if (s.size() >= 0xffffffffu) throw std::length_error("an owner or context name of 4 GiB or more");
  return static_cast<std::uint32_t>(s.size());
}

// Whether the key text holds the context where the road's key texts do: "ctx:{context}:".
bool context_in_key(std::optional<std::string_view> key_text, std::string_view context) {
  return key_text && key_text->size() > 4 + context.size() && key_text->starts_with("ctx:") &&
         key_text->substr(4, context.size()) == context && (*key_text)[4 + context.size()] == ':';
}

// The label an entry's results carry: its key text, owner and context one after another, the
// context left out when the key text holds it.
std::string entry_label(std::optional<std::string_view> key_text, std::string_view owner, std::string_view context,
                        bool in_key) {
  if (in_key) context = {};
  std::string label;
  label.reserve(key_text.value_or(std::string_view()).size() + owner.size() + context.size());
  label.append(key_text.value_or(std::string_view())).append(owner).append(context);
  return label;
}

}  // namespace

CacheEntry::CacheEntry(const proxy::PackedResults::Plan& plan, std::string_view label, const CacheKey& key,
                       const proxy::QueryResponse& response, std::string_view owner, std::string_view context,
                       bool context_in_key, std::optional<std::string_view> key_text, SteadyTime cached_at,
                       std::optional<std::int64_t> stored_at_ms, std::optional<std::uint64_t> top_k,
                       std::size_t gave)
    : cached_at_(cached_at),
      results_(plan, response.results, label, t_entry_tail),
      result_hash_(cache::hash_results(results_)),
      stored_at_ms_(stored_at_ms.value_or(0)),
      took_ms_(response.took_ms),
      generated_at_(response.generated_at.value_or(0)),
      estimated_size_(estimate(results_, owner, key_text)),
      owner_bytes_(text_bytes(owner)),
      context_bytes_(text_bytes(context)),
      cache_status_(response.cache_status),
      miss_reason_(static_cast<std::uint8_t>(response.miss_reason.value_or(proxy::MissReason{}))),
      top_k_(static_cast<std::uint16_t>(std::min<std::uint64_t>(top_k.value_or(0), UINT16_MAX))),
      gave_(static_cast<std::uint16_t>(std::min<std::uint64_t>(gave, UINT16_MAX))) {
  write_key(key);
  if (top_k) flags_ |= kTopK;
  if (response.generated_at) flags_ |= kGeneratedAt;
  if (response.miss_reason) flags_ |= kMissReason;
  if (stored_at_ms) flags_ |= kStoredAt;
  if (key_text) flags_ |= kKeyText;
  if (context_in_key) flags_ |= kContextInKey;
}

CacheEntry::CacheEntry(const CacheEntry& from, Moved)
    : cached_at_(from.cached_at_),
      results_(from.results_, t_entry_tail),
      result_hash_(from.result_hash_),
      stored_at_ms_(from.stored_at_ms_),
      took_ms_(from.took_ms_),
      generated_at_(from.generated_at_),
      estimated_size_(from.estimated_size_),
      owner_bytes_(from.owner_bytes_),
      context_bytes_(from.context_bytes_),
      cache_status_(from.cache_status_),
      miss_reason_(from.miss_reason_),
      flags_(from.flags_),
      top_k_(from.top_k_),
      gave_(from.gave_) {
  write_key(from.key());
}

// A heap pass reads the key of a block it finds live, which may be this one under construction:
// both sides go word by word with atomic operations (what the pass reads then is checked against
// the table before anything is done with it).
void CacheEntry::write_key(const CacheKey& key) {
  for (std::size_t i = 0; i < 4; ++i)
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(key_ + 8 * i), key.word(i), __ATOMIC_RELAXED);
  g_entry_in_block.store(reinterpret_cast<const std::byte*>(this) - t_entry_block, std::memory_order_relaxed);
  g_key_in_entry.store(key_ - reinterpret_cast<const std::byte*>(this), std::memory_order_relaxed);
}

const CacheEntry* CacheEntry::in_block(const void* block) {
  return reinterpret_cast<const CacheEntry*>(static_cast<const std::byte*>(block) +
                                             g_entry_in_block.load(std::memory_order_relaxed));
}

bool CacheEntry::key_in_block(const void* block, CacheKey& out) {
  const std::ptrdiff_t entry = g_entry_in_block.load(std::memory_order_relaxed);
  const std::ptrdiff_t key = g_key_in_entry.load(std::memory_order_relaxed);
  if (entry < 0 || key < 0) return false;
  auto* words = reinterpret_cast<std::uint64_t*>(const_cast<std::byte*>(static_cast<const std::byte*>(block)) + entry + key);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t w = __atomic_load_n(words + i, __ATOMIC_RELAXED);
    std::memcpy(out.bytes.data() + 8 * i, &w, 8);
  }
  return true;
}

std::uint64_t CacheEntry::held_bytes() const {
  // A table slot (16 bytes at the table's fullest load of 7/8, and its byte of metadata) and a
  // queue's key (32 bytes) beside the block.
  constexpr std::uint64_t kBeside = 16 * 8 / 7 + 1 + 32;
  const std::ptrdiff_t head = g_entry_in_block.load(std::memory_order_relaxed);
  const std::size_t block = entry_heap::taken_by(static_cast<std::size_t>(std::max<std::ptrdiff_t>(head, 0)) +
                                                 sizeof(CacheEntry) + results_.block_bytes());
  return std::max<std::uint64_t>(estimated_size_, block + kBeside);
}

// The entry's block goes back to the system by itself, after a release of the entry heap.
CacheEntry::~CacheEntry() = default;

std::optional<std::uint64_t> CacheEntry::generated_at() const {
  return flags_ & kGeneratedAt ? std::optional<std::uint64_t>(generated_at_) : std::nullopt;
}

std::optional<proxy::MissReason> CacheEntry::miss_reason() const {
  return flags_ & kMissReason ? std::optional<proxy::MissReason>(static_cast<proxy::MissReason>(miss_reason_))
                              : std::nullopt;
}

std::optional<std::uint64_t> CacheEntry::top_k() const {
  return flags_ & kTopK ? std::optional<std::uint64_t>(top_k_) : std::nullopt;
}

std::optional<std::int64_t> CacheEntry::stored_at_ms() const {
  return flags_ & kStoredAt ? std::optional<std::int64_t>(stored_at_ms_) : std::nullopt;
}

std::string_view CacheEntry::upstream_id() const {
  const std::string_view l = label();
  const std::size_t context = flags_ & kContextInKey ? 0 : context_bytes_;
  return l.substr(l.size() - context - owner_bytes_, owner_bytes_);
}

std::string_view CacheEntry::context_id() const {
  const std::string_view l = label();
  if (flags_ & kContextInKey) return l.substr(4, context_bytes_);
  return l.substr(l.size() - context_bytes_);
}

std::optional<std::string_view> CacheEntry::key_text() const {
  if (!(flags_ & kKeyText)) return std::nullopt;
  const std::string_view l = label();
  const std::size_t context = flags_ & kContextInKey ? 0 : context_bytes_;
  return l.substr(0, l.size() - context - owner_bytes_);
}

proxy::QueryResponse CacheEntry::unpacked() const {
  proxy::QueryResponse r;
  r.results = results_.unpacked();
  r.cache_status = cache_status_;
  r.took_ms = took_ms_;
  r.generated_at = generated_at();
  r.miss_reason = miss_reason();
  return r;
}

CacheStore::CacheStore(Settings s, std::shared_ptr<proxy::CdcBus> bus, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      bus_(std::move(bus)),
      jitter_(std::isnan(s.jitter) ? 0.0f : std::clamp(s.jitter, 0.0f, 1.0f)),
      fresh_ns_(clamp_ns(s.fresh_ttl)),
      stale_ns_(clamp_ns(s.stale_window)),
      capacity_(s.capacity),
      memory_budget_(s.memory_budget),
      queues_(std::max<std::uint64_t>(s.capacity, 1)),
      pass_link_(std::make_shared<PassLink>()) {
  pass_link_->store = this;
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

CacheStore::~CacheStore() {
  pass_link_->closing.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(pass_link_->mu);
    pass_link_->store = nullptr;
  }
  // What the store holds goes here rather than with its members, so that its frees are noted once.
  memory_release::Batch batch;
  bool stored = false;
  for (Shard& s : shards_) {
    s.map = Table();
    stored |= s.stored_since_emptied;
  }
  queues_.small = KeyQueue();
  queues_.main = KeyQueue();
  queues_.ghost.clear();
  if (stored) entry_heap::note_emptied();
}

void CacheStore::add_to(std::atomic<std::uint64_t>& total, std::uint64_t n) {
  std::uint64_t cur = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(cur, sat_add(cur, n), std::memory_order_relaxed)) {
  }
}

void CacheStore::sub_from(std::atomic<std::uint64_t>& total, std::uint64_t n) {
  std::uint64_t cur = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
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
  raise_frequency(*it->entry);
  return it->entry;
}

Freshness CacheStore::freshness(const CacheKey& key) const {
  SteadyTime cached_at;
  {
    Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return Freshness::Absent;
    cached_at = it->entry->cached_at();
  }
  return grade(key, cached_at);
}

CacheStore::Probe CacheStore::probe(const CacheKey& key) const {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return {};
  const Freshness f = grade(key, it->entry->cached_at());
  if (f == Freshness::Expired) return {f, nullptr};
  raise_frequency(*it->entry);
  return {f, it->entry};
}

CacheStore::EntryPtr CacheStore::get_if_fresh(const CacheKey& key, const Clock& clock, SteadyTime now,
                                              std::optional<std::uint64_t> top_k) const {
  if (&clock != clock_.get()) now = clock_->now();
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end() || grade_at(key, it->entry->cached_at(), now) != Freshness::Fresh) return nullptr;
  if (!top_k::answers(it->entry->fetched(), top_k)) return nullptr;
  raise_frequency(*it->entry);
  return it->entry;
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

CacheStore::EntryPtr CacheStore::insert(const CacheKey& key, std::string_view key_text,
                                        const proxy::QueryResponse& response, std::string_view owner,
                                        std::string_view context, std::optional<std::uint64_t> top_k,
                                        std::optional<std::size_t> gave) {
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
    event_key.emplace(key_text);
    event_owner.emplace(owner);
  }
  // One block: the key, the shared count, the entry, then its results, key text, owner and context.
  const std::string_view text = key_text;
  const bool in_key = context_in_key(text, context);
  const std::string label = entry_label(text, owner, context, in_key);
  const proxy::PackedResults::Plan plan(response.results, label);
  EntryPtr entry = std::allocate_shared<CacheEntry>(EntryBlock<CacheEntry>(plan.block_bytes()), plan,
                                                    std::string_view(label), key, response, owner, context, in_key,
                                                    text, now, wall, top_k, gave.value_or(response.results.size()));
  const std::uint64_t size = entry->estimated_size();
  const std::uint64_t held = entry->held_bytes();

  bool replaced = false;
  if (insert_hook_) insert_hook_();
  {
    // The byte counts move in the same critical section as the map, so they always match the
    // entries present and a concurrent removal or clear can never take away more than was added.
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    std::lock_guard ledger(s.ledger_mu);
    if (it != s.map.end()) {
      const std::uint64_t old = it->entry->estimated_size();
      const std::uint64_t old_held = it->entry->held_bytes();
      s.ledger.unlink(*it->entry);  // its clock restarts
      it->entry = entry;
      replaced = true;
      sub_from(bytes_in_use_, old);
      add_to(bytes_in_use_, size);
      sub_from(held_bytes_, old_held);
      add_to(held_bytes_, held);
      s.bytes = sat_add(s.bytes - std::min(s.bytes, old), size);
      s.held = sat_add(s.held - std::min(s.held, old_held), held);
    } else {
      s.map.insert(Held{entry});
      add_to(bytes_in_use_, size);
      add_to(held_bytes_, held);
      s.bytes = sat_add(s.bytes, size);
      s.held = sat_add(s.held, held);
    }
    s.ledger.link(*entry);
    s.stored_since_emptied = true;
  }
  if (!replaced) {
    std::lock_guard lock(queue_mu_);
    admit(key, held);
  }
  if (payload) bus_->publish(proxy::CdcEventKind::Upsert, std::move(*event_key), std::move(*payload), std::move(*event_owner));
  request_heap_pass();
  return entry;
}

CacheStore::EntryPtr CacheStore::remove(const CacheKey& key) {
  Shard& s = shard(key);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  EntryPtr e = std::move(it->entry);  // the slot is erased next, without its key being read
  {
    std::lock_guard ledger(s.ledger_mu);
    s.ledger.unlink(*e);
  }
  s.map.erase(it);
  const std::uint64_t size = e->estimated_size();
  const std::uint64_t held = e->held_bytes();
  sub_from(bytes_in_use_, size);
  sub_from(held_bytes_, held);
  s.bytes -= std::min(s.bytes, size);
  s.held -= std::min(s.held, held);
  return e;
}

void CacheStore::clear(const std::function<void()>& letting_go) {
  // The entries, the map's nodes and the queues' keys are taken out whole, each shard's map by a
  // swap under its lock, and freed after every lock is released: a clear holds up lookups only
  // for the swaps, and the caller decides where the freeing happens (the Python module lets
  // the interpreter run meanwhile). What it frees is noted once, at its end: one release follows
  // then, rather than one started halfway that contends with the frees for the heap's locks.
  memory_release::Batch batch;
  std::array<decltype(Shard::map), kShards> dropped;
  KeyQueue small, main;
  bool stored = false;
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
      stored |= std::exchange(s.stored_since_emptied, false);
      sub_from(bytes_in_use_, std::exchange(s.bytes, 0));
      sub_from(held_bytes_, std::exchange(s.held, 0));
    }
    small.swap(queues_.small);
    main.swap(queues_.main);
    queues_.ghost.clear();
  }
  if (letting_go) letting_go();
  for (auto& map : dropped) map = {};
  small = {};
  main = {};
  if (stored) entry_heap::note_emptied();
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
  while (held_bytes() > budget)
    if (!evict_one()) break;
}

// ---------------------------------------------------------------------------------------------
// Keeping the entries' blocks dense.

namespace {
std::atomic<std::uint64_t> g_passes{0}, g_moved{0};  // over every store
}  // namespace

CacheStore::PassTotals CacheStore::pass_totals() {
  return {g_passes.load(std::memory_order_relaxed), g_moved.load(std::memory_order_relaxed)};
}

std::uint64_t CacheStore::heap_slack_allowed() const {
  return std::max<std::uint64_t>(std::uint64_t{4} << 20, memory_budget() / 16);
}

void CacheStore::request_heap_pass() {
  const std::uint64_t slack = entry_heap::entry_slack();
  const std::uint64_t allowed = heap_slack_allowed();
  // The mark a pass left follows the slack down: what it could not win back went meanwhile.
  const std::uint64_t quiet = quiet_slack_.load(std::memory_order_relaxed);
  if (slack < quiet) quiet_slack_.store(slack, std::memory_order_relaxed);
  if (slack <= allowed || slack <= quiet + allowed / 2) return;
  rt::submit_blocking_once(pass_link_->queued, pass_link_, [link = pass_link_] {
    std::lock_guard lock(link->mu);
    if (CacheStore* store = link->store) {
      try {
        store->pack_heap(true);
      } catch (...) {  // out of memory: the entries stay where they were
      }
    }
  });
}

namespace {

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

CacheStore::HeapPass CacheStore::pack_heap(bool paced) {
  HeapPass pass;
  std::lock_guard one(pass_mu_);
  heap_passes_.fetch_add(1, std::memory_order_relaxed);
  g_passes.fetch_add(1, std::memory_order_relaxed);
  // First what goes back without moving anything: freed blocks' pages, slabs already empty.
  entry_heap::release_unused();
  {
    entry_heap::Emptying emptying(heap_slack_allowed() / 2);
    pass.slabs = emptying.slabs();
    // The key of each block named, read while the block cannot go.
    struct Found {
      std::array<std::pair<CacheKey, const void*>, kSliceEntries> at;
      std::size_t n = 0;
    } found;
    const entry_heap::Emptying::Visit read_key = [](void* context, const void* block) {
      auto& f = *static_cast<Found*>(context);
      if (CacheEntry::key_in_block(block, f.at[f.n].first)) f.at[f.n++].second = block;
    };
    std::vector<EntryPtr> olds, copies;
    olds.reserve(kSliceEntries);
    copies.reserve(kSliceEntries);
    const auto runtime = rt::RuntimeHandle::current();
    auto stopping = [&] {
      return paced && (pass_link_->closing.load(std::memory_order_relaxed) || (runtime && runtime->shutting_down()));
    };
    while (!stopping()) {
      const std::chrono::nanoseconds began = thread_cpu();
      found.n = 0;
      const std::size_t got = emptying.next(kSliceEntries, read_key, &found);
      if (got == 0) break;
      pass.named += got;
      const std::size_t n = found.n;
      // Shard by shard: one shared and one exclusive hold of each for the slice's blocks in it.
      std::sort(found.at.begin(), found.at.begin() + static_cast<std::ptrdiff_t>(n),
                [this](const auto& a, const auto& b) { return &shard(a.first) < &shard(b.first); });
      for (std::size_t i = 0; i < n;) {
        Shard& s = shard(found.at[i].first);
        std::size_t j = i;
        while (j < n && &shard(found.at[j].first) == &s) ++j;
        olds.clear();
        {
          std::shared_lock lock(s.mu);
          for (std::size_t k = i; k < j; ++k) {
            auto it = s.map.find(found.at[k].first);
            // Only the entry the table holds in that very block: one being built or let go has
            // none, and one a reader alone still holds stays where it is.
            if (it != s.map.end() && it->entry.get() == CacheEntry::in_block(found.at[k].second)) olds.push_back(it->entry);
          }
        }
        i = j;
        if (olds.empty()) continue;
        // Built with no lock held: a copy of each, its block from a slab not being emptied.
        copies.clear();
        for (const EntryPtr& e : olds)
          copies.push_back(std::allocate_shared<CacheEntry>(EntryBlock<CacheEntry>(e->results().block_bytes()), *e,
                                                            CacheEntry::Moved{}));
        if (pass_hook_) pass_hook_();
        {
          std::unique_lock lock(s.mu);
          std::lock_guard ledger(s.ledger_mu);
          for (std::size_t k = 0; k < olds.size(); ++k) {
            auto it = s.map.find(olds[k]->key());
            if (it == s.map.end() || it->entry != olds[k]) continue;  // replaced or gone meanwhile
            // No reader raises it while the lock is held exclusively.
            copies[k]->access_frequency.store(olds[k]->access_frequency.load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
            s.ledger.replace(*olds[k], *copies[k]);
            it->entry = std::move(copies[k]);
            ++pass.moved;
            pass.moved_bytes += olds[k]->held_bytes();
          }
        }
        // The old blocks go here, with no lock held, unless a reader still holds them.
        olds.clear();
        copies.clear();
      }
      if (paced) {
        // At most a quarter of one core, however much there is to move.
        const std::chrono::nanoseconds spent = thread_cpu() - began;
        const std::chrono::nanoseconds rest = std::min<std::chrono::nanoseconds>(3 * spent, std::chrono::milliseconds(50));
        pass.worked += spent;
        pass.rested += rest;
        std::this_thread::sleep_for(rest);
      }
    }
  }
  entries_moved_.fetch_add(pass.moved, std::memory_order_relaxed);
  g_moved.fetch_add(pass.moved, std::memory_order_relaxed);
  // What is left, this pass could not win back: the next waits for more.
  quiet_slack_.store(entry_heap::entry_slack(), std::memory_order_relaxed);
  return pass;
}

// ---------------------------------------------------------------------------------------------
// Eviction queues; everything below runs with the queue lock held.

std::uint8_t CacheStore::take_frequency(const CacheKey& key) {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? 0 : it->entry->access_frequency.exchange(0, std::memory_order_relaxed);
}

void CacheStore::remember_ghost(const CacheKey& key) { queues_.ghost.remember(key); }

bool CacheStore::evict_from_small(const CacheKey* kept) {
  Queues& q = queues_;
  for (std::size_t n = q.small.size(); n > 0 && !q.small.empty(); --n) {
    const CacheKey key = q.small.front();
    q.small.pop_front();
    if (kept != nullptr && key == *kept) {
      q.small.push_back(key);
      continue;
    }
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

bool CacheStore::evict_from_main(const CacheKey* kept) {
  Queues& q = queues_;
  for (std::size_t n = q.main.size(); n > 0 && !q.main.empty(); --n) {
    const CacheKey key = q.main.front();
    q.main.pop_front();
    if ((kept != nullptr && key == *kept) || take_frequency(key) > 0) {
      q.main.push_back(key);
      continue;
    }
    if (remove(key) != nullptr) return true;
  }
  return false;
}

bool CacheStore::evict_one(const CacheKey* kept) {
  if (!queues_.small.empty() && evict_from_small(kept)) return true;
  return !queues_.main.empty() && evict_from_main(kept);
}

// The key just admitted stands at the back of its queue, so a walk that took it in would reach it
// right after finding every older key read and evict the one entry nobody has had a chance to
// read yet: every later new key would follow it, back only on its second miss, by its ghost. The
// admission's walks pass over it instead. A walk that finds nothing to evict has reset every key
// it passed, so a second one takes the oldest of them; only when that finds nothing either (no
// other key holds an entry, or readers kept them all read meanwhile) does the new key go.
bool CacheStore::evict_for(const CacheKey& admitted) {
  return evict_one(&admitted) || evict_one(&admitted) || evict_one();
}

void CacheStore::admit(const CacheKey& key, std::uint64_t held) {
  Queues& q = queues_;
  if (q.ghost.take(key)) {  // one table lookup, every copy included
    q.main.push_back(key);
  } else {
    q.small.push_back(key);
  }
  // An entry larger than the whole budget cannot stay whatever else goes: its admission evicts as
  // a shrink does, the unread entries ahead of it and then the entry itself.
  const std::uint64_t budget = memory_budget();
  const bool fits = budget == 0 || held <= budget;
  auto evict = [&] { return fits ? evict_for(key) : evict_one(); };
  const std::uint64_t limit = sat_add(q.small_target, q.main_target);
  while (sat_add(q.small.size(), q.main.size()) > limit)
    if (!evict()) break;
  if (budget > 0) {
    while (held_bytes() > budget)
      if (!evict()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// The census: per shard, entries in order of cached_at with their grades counted.

CacheStore::Grade CacheStore::Ledger::grade(const CacheEntry& e) const {
  const std::int64_t age = std::max<std::int64_t>(0, at - e.cached_at().time_since_epoch().count());
  if (age < fresh) return Grade::Fresh;
  if (age < limit) return Grade::Stale;
  return Grade::Expired;
}

void CacheStore::Ledger::link(const CacheEntry& e) {
  // Inserts read the clock before taking the shard lock, so one may arrive a moment behind a
  // racing one: it goes back past the few newer entries to keep the order.
  const CacheEntry* before = newest;
  while (before != nullptr && before->cached_at() > e.cached_at()) before = before->older_;
  e.older_ = before;
  e.newer_ = before != nullptr ? before->newer_ : oldest;
  (e.newer_ != nullptr ? e.newer_->older_ : newest) = &e;
  (before != nullptr ? before->newer_ : oldest) = &e;
  ++count;
  const Grade g = grade(e);
  if (g == Grade::Stale) ++stale;
  if (g == Grade::Expired) ++expired;
  // Grades only age from newer to older, so e starts a grade's run exactly when the entry
  // before it is of an older grade.
  const Grade prev = before != nullptr ? grade(*before) : Grade::Expired;
  if (g == Grade::Fresh && prev != Grade::Fresh) first_fresh = &e;
  if (g != Grade::Expired && prev == Grade::Expired) first_live = &e;
}

void CacheStore::Ledger::unlink(const CacheEntry& e) {
  const Grade g = grade(e);
  if (g == Grade::Stale) --stale;
  if (g == Grade::Expired) --expired;
  --count;
  if (first_fresh == &e) first_fresh = e.newer_;
  if (first_live == &e) first_live = e.newer_;
  (e.older_ != nullptr ? e.older_->newer_ : oldest) = e.newer_;
  (e.newer_ != nullptr ? e.newer_->older_ : newest) = e.older_;
  e.older_ = e.newer_ = nullptr;
}

void CacheStore::Ledger::replace(const CacheEntry& old, const CacheEntry& e) {
  e.older_ = old.older_;
  e.newer_ = old.newer_;
  (e.older_ != nullptr ? e.older_->newer_ : oldest) = &e;
  (e.newer_ != nullptr ? e.newer_->older_ : newest) = &e;
  if (first_fresh == &old) first_fresh = &e;
  if (first_live == &old) first_live = &e;
  old.older_ = old.newer_ = nullptr;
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
    for (const CacheEntry* e = newest; e != nullptr; e = e->older_, ++steps) {
      const Grade g = grade(*e);
      if (g == Grade::Fresh) first_fresh = e;
      if (g != Grade::Expired) first_live = e;
      if (g == Grade::Stale) ++stale;
      if (g == Grade::Expired) ++expired;
    }
    return steps;
  }
  // A census that read the clock a moment before another one counts as of the later reading.
  if (now <= at) return 0;
  at = now;
  for (; first_fresh != nullptr && grade(*first_fresh) != Grade::Fresh; first_fresh = first_fresh->newer_, ++steps)
    ++stale;
  for (; first_live != nullptr && first_live != first_fresh && grade(*first_live) == Grade::Expired;
       first_live = first_live->newer_, ++steps) {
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
    for (const Held& h : s.map) out.emplace_back(h.entry->key(), h.entry);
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
