#include "proxy/server/context_registry.h"

#include <algorithm>
#include <mutex>

namespace quorvane::server {

std::string ContextError::text() const {
  switch (kind) {
    case Kind::NotFound: return "Context not found: " + name;
    case Kind::AlreadyExists: return "Context already exists: " + name;
    case Kind::DefaultNotDeletable: break;
  }
  return "Cannot delete the default context";
}

ContextRegistry::ContextRegistry(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), current_(kDefaultContext) {
  (void)create(kDefaultContext);
}

std::shared_ptr<ContextEntry> ContextRegistry::find(std::string_view name) const {
  const auto& s = contexts_.shard_for(name);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(name);
  return it == s.map.end() ? nullptr : it->second;
}

Result<void, ContextError> ContextRegistry::create(std::string_view name) {
  std::string key(name);
  auto entry = std::make_shared<ContextEntry>();
  entry->id = key;
  const std::int64_t ms = clock_->unix_millis();
  entry->created_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
  entry->last_accessed = entry->created_at;
  entry->last_selected = clock_->now();
  // Check and insert under one lock: a context another task created meanwhile keeps its counts.
  auto& s = contexts_.shard_for(key);
  std::unique_lock lock(s.mu);
  if (!s.map.try_emplace(key, std::move(entry)).second)
    return err(ContextError{ContextError::Kind::AlreadyExists, std::move(key)});
  count_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Result<void, ContextError> ContextRegistry::switch_to(std::string_view name) {
  const std::string key(name);
  if (!find(key)) {
    if (!auto_create_) return err(ContextError{ContextError::Kind::NotFound, key});
    auto made = create(key);
    if (!made.ok() && made.error().kind != ContextError::Kind::AlreadyExists) return made;
  }
  {
    auto& s = contexts_.shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) it->second->last_selected = clock_->now();
  }
  {
    std::unique_lock lock(current_mu_);
    current_ = key;
  }
  if (count_.load(std::memory_order_relaxed) > kMaxContexts) drop_oldest();
  return {};
}

std::shared_ptr<ContextEntry> ContextRegistry::select(std::string_view name) {
  if (!switch_to(name).ok()) return nullptr;
  return find(name);
}

void ContextRegistry::drop_oldest() {
  const std::string current = current_name();
  struct Candidate {
    std::string name;
    SteadyTime selected;
  };
  std::vector<Candidate> candidates;
  std::size_t count = 0;
  contexts_.for_each([&](const std::string& name, const std::shared_ptr<ContextEntry>& e) {
    ++count;
    if (name != current && name != kDefaultContext) candidates.push_back({name, e->last_selected});
  });
  if (count <= kMaxContexts) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.selected < b.selected; });
  const std::size_t excess = std::min<std::size_t>(count - kMaxContexts, candidates.size());
  for (std::size_t i = 0; i < excess; ++i) {
    auto& s = contexts_.shard_for(candidates[i].name);
    std::unique_lock lock(s.mu);
    if (s.map.erase(candidates[i].name) != 0) count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::optional<ContextDetails> ContextRegistry::get(std::string_view name) const {
  const std::string key(name);
  const auto& s = contexts_.shard_for(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  const ContextEntry& e = *it->second;
  return ContextDetails{e.id,         e.upstream_url,  e.collection, e.description,   e.created_at,
                        e.last_accessed, e.entry_count, e.query_mode, e.upstream_type};
}

void ContextRegistry::record_hit(std::string_view name) {
  if (auto e = find(name)) count_hit(*e);
}

void ContextRegistry::record_miss(std::string_view name) {
  if (auto e = find(name)) {
    e->misses.fetch_add(1, std::memory_order_relaxed);
    e->queries.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<ContextCounters> ContextRegistry::counters(std::string_view name) const {
  auto e = find(name);
  if (!e) return std::nullopt;
  return ContextCounters{e->hits.load(std::memory_order_relaxed), e->misses.load(std::memory_order_relaxed),
                         e->queries.load(std::memory_order_relaxed)};
}

std::shared_ptr<const proxy::ScopeRanker> ContextRegistry::scope_of(std::string_view name) const {
  auto e = find(name);
  return e ? e->scope : nullptr;
}

std::string ContextRegistry::current_name() const {
  std::shared_lock lock(current_mu_);
  return current_;
}

std::vector<ContextDetails> ContextRegistry::list() const {
  std::vector<ContextDetails> out;
  contexts_.for_each([&](const std::string&, const std::shared_ptr<ContextEntry>& p) {
    const ContextEntry& e = *p;
    out.push_back({e.id, e.upstream_url, e.collection, e.description, e.created_at, e.last_accessed, e.entry_count,
                   e.query_mode, e.upstream_type});
  });
  return out;
}

std::shared_ptr<const proxy::ScopeRanker> scope_for(const ContextRegistry& registry,
                                                     const std::shared_ptr<const proxy::ScopeRanker>& default_ranker,
                                                     std::string_view name) {
  auto own = registry.scope_of(name);
  return own ? own : default_ranker;
}

}  // namespace quorvane::server
