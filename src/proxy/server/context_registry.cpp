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

std::shared_ptr<ContextEntry> ContextRegistry::make_entry(std::string_view name) const {
  auto entry = std::make_shared<ContextEntry>();
  entry->id = std::string(name);
  const std::int64_t ms = clock_->unix_millis();
  entry->created_at = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
  entry->last_accessed = entry->created_at;
  entry->last_selected = clock_->now();
  return entry;
}

std::shared_ptr<ContextEntry> ContextRegistry::insert_new(std::shared_ptr<ContextEntry> entry) {
  // Check and insert under one lock: a context another task created meanwhile keeps its counts.
  auto& s = contexts_.shard_for(entry->id);
  std::unique_lock lock(s.mu);
  if (!s.map.try_emplace(entry->id, entry).second) return nullptr;
  count_.fetch_add(1, std::memory_order_relaxed);
  return entry;
}

Result<void, ContextError> ContextRegistry::create(std::string_view name) {
  if (!insert_new(make_entry(name))) return err(ContextError{ContextError::Kind::AlreadyExists, std::string(name)});
  return {};
}

Result<void, ContextError> ContextRegistry::switch_to(std::string_view name) {
  auto selected = select_entry(name);
  if (!selected.ok()) return err(std::move(selected).error());
  return {};
}

std::shared_ptr<ContextEntry> ContextRegistry::select(std::string_view name) {
  auto selected = select_entry(name);
  return selected.ok() ? std::move(selected).value() : nullptr;
}

Result<std::shared_ptr<ContextEntry>, ContextError> ContextRegistry::select_entry(std::string_view name) {
  std::shared_ptr<ContextEntry> entry = find(name);
  // An entry this call creates was selected at its creation, a moment ago.
  bool just_made = false;
  if (!entry) {
    if (!auto_create_) return err(ContextError{ContextError::Kind::NotFound, std::string(name)});
    entry = insert_new(make_entry(name));
    just_made = entry != nullptr;
  }
  if (!just_made) {
    auto& s = contexts_.shard_for(name);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(name);
    if (it != s.map.end()) {
      it->second->last_selected = clock_->now();
      entry = it->second;
    } else {
      entry = nullptr;
    }
  }
  {
    std::unique_lock lock(current_mu_);
    current_.assign(name);
  }
  if (count_.load(std::memory_order_relaxed) > kMaxContexts) drop_oldest();
  return entry;
}

void ContextRegistry::drop_oldest() {
  const std::string current = current_name();
  struct Candidate {
    std::shared_ptr<ContextEntry> entry;  // its id is the name; the entry is never renamed
    SteadyTime selected;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(kMaxContexts + 2);
  std::size_t count = 0;
  contexts_.for_each([&](const std::string& name, const std::shared_ptr<ContextEntry>& e) {
    ++count;
    if (name != current && name != kDefaultContext) candidates.push_back({e, e->last_selected});
  });
  if (count <= kMaxContexts) return;
  // Oldest first, equal instants in the map's order: an insertion sort, stable and without the
  // buffer a general stable sort takes, for the ten or so candidates there are.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    for (std::size_t j = i; j > 0 && candidates[j].selected < candidates[j - 1].selected; --j) {
      std::swap(candidates[j], candidates[j - 1]);
    }
  }
  const std::size_t excess = std::min<std::size_t>(count - kMaxContexts, candidates.size());
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string& name = candidates[i].entry->id;
    auto& s = contexts_.shard_for(name);
    std::unique_lock lock(s.mu);
    if (s.map.erase(name) != 0) count_.fetch_sub(1, std::memory_order_relaxed);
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
