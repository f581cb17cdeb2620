// /cache/entries, /cache/upstreams and /cache/integrity.
#include <algorithm>
#include <unordered_map>

#include "proxy/server/status/figures.h"
#include "proxy/json_out.h"
#include "proxy/server/status/routes.h"
#include "proxy/server/status/shared_walk.h"

namespace quorvane::server::cache {
namespace {

using status::Answer;
using status::BodyCharge;
using status::WalkAnswer;
using proxy::JsonOut;
using status::sat_add;

constexpr std::size_t kQueryTextChars = 120;

enum class Grade : std::uint8_t { Fresh, Stale, Expired };

struct Windows {
  std::chrono::nanoseconds fresh, stale;
};

Windows windows_of(const CacheStore& store) { return {store.fresh_ttl(), store.stale_window()}; }

// By age alone: the per-key jitter of the query road is not applied here.
Grade grade(const Windows& w, SteadyTime now, SteadyTime cached_at) {
  const auto age = now < cached_at ? std::chrono::nanoseconds(0) : now - cached_at;
  if (age < w.fresh) return Grade::Fresh;
  if (age - w.fresh < w.stale) return Grade::Stale;
  return Grade::Expired;
}

std::string_view grade_word(Grade g) {
  constexpr std::string_view kWords[] = {"fresh", "stale", "expired"};
  return kWords[static_cast<std::size_t>(g)];
}

// The first `n` characters (scalar values) of UTF-8 text, never cut inside one.
std::string_view first_chars(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;  // never more characters than bytes
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

SteadyTime now_of(const AppState& state) { return state.clock ? state.clock->now() : std::chrono::steady_clock::now(); }

// What a route's own call gets: the walk's answer with nothing counted against a budget.
WalkAnswer walk_unbounded(status::WalkFn fn, const AppState& state) {
  BodyCharge unbounded(nullptr);
  return fn(state, unbounded);
}

// The buffer is reserved up front for the whole answer (an entry rarely takes more), so that it
// is not copied as it grows; never beyond what the budget could cover, where the walk stops.
// Reserved pages the answer does not reach are never touched.
constexpr std::size_t kEntryChars = 320;
// No entry takes fewer characters than this (its 64-digit hash, empty texts, one-digit numbers,
// a five-letter freshness; the comma between entries aside), so a cache this many times its size
// cannot be answered within less.
constexpr std::size_t kLeastEntryChars = 183;

}  // namespace

WalkAnswer walk_cache_entries(const AppState& state, BodyCharge& charge) {
  // An answer that cannot fit is refused before anything is built, and before the entries are
  // copied: the count is known without a walk, and a cache too large for the budget stays so.
  if (!charge.grow_to(state.cache->len() * kLeastEntryChars)) return WalkAnswer{status::over_budget_answer()};
  const auto entries = state.cache->entries();
  const auto w = windows_of(*state.cache);
  const auto now = now_of(state);
  // The cache may have grown since it was counted.
  if (!charge.grow_to(entries.size() * kLeastEntryChars)) return WalkAnswer{status::over_budget_answer()};
  JsonOut j(std::min(64 + entries.size() * kEntryChars, charge.room()));
  j.begin_object().field("total", static_cast<std::uint64_t>(entries.size())).key("entries").begin_array();
  for (const auto& [key, e] : entries) {
    j.begin_object().field("hash", key.to_hex());
    j.field("query_text", e->key_text() ? first_chars(*e->key_text(), kQueryTextChars) : std::string_view());
    j.field("upstream_id", e->upstream_id()).field("context_id", e->context_id()).key("cached_at_unix_ms");
    if (const auto at = e->stored_at_ms(); at && *at >= 0) {
      j.i64(*at);
    } else {
      j.null();
    }
    j.field("result_count", static_cast<std::uint64_t>(e->results().size()));
    j.field("freshness", grade_word(grade(w, now, e->cached_at()))).end_object();
    if (!charge.grow_to(j.text().size())) return WalkAnswer{status::over_budget_answer()};
  }
  j.end_array().end_object();
  return WalkAnswer{Answer::json(j.take())};
}

WalkAnswer walk_cache_upstreams(const AppState& state, BodyCharge&) {
  struct Group {
    std::string_view owner;
    std::uint64_t total = 0, fresh = 0, stale = 0, expired = 0, memory_bytes = 0;
  };
  const auto entries = state.cache->entries();
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> index;
  const auto now = now_of(state);
  for (const auto& [key, e] : entries) {
    auto [it, added] = index.try_emplace(e->upstream_id(), groups.size());
    if (added) groups.push_back(Group{e->upstream_id()});
    auto& g = groups[it->second];
    g.total = sat_add(g.total, 1);
    g.memory_bytes = sat_add(g.memory_bytes, e->estimated_size());
    switch (grade(windows_of(*state.cache), now, e->cached_at())) {
      case Grade::Fresh: g.fresh = sat_add(g.fresh, 1); break;
      case Grade::Stale: g.stale = sat_add(g.stale, 1); break;
      case Grade::Expired: g.expired = sat_add(g.expired, 1); break;
    }
  }
  JsonOut j;
  j.begin_object();
  for (const auto& g : groups) {
    j.key(g.owner).begin_object().field("total", g.total).field("fresh", g.fresh).field("stale", g.stale);
    j.field("expired", g.expired).field("memory_bytes", g.memory_bytes).end_object();
  }
  j.end_object();
  return WalkAnswer{Answer::json(j.take())};
}

WalkAnswer walk_cache_integrity(const AppState& state, BodyCharge&) {
  std::uint64_t valid = 0, invalid = 0, missing = 0;
  for (const auto& [key, e] : state.cache->entries()) {
    // Every entry is built with its hash, so none is counted as missing one.
    if (hash_results(e->results()) == e->result_hash()) {
      valid = sat_add(valid, 1);
    } else {
      invalid = sat_add(invalid, 1);
    }
  }
  const std::uint64_t total = state.cache->len();
  JsonOut j;
  j.begin_object().field("total", total).field("valid", valid).field("invalid", invalid);
  j.field("missing_hash", missing).end_object();
  return WalkAnswer{Answer::json(j.take()), invalid};
}

Answer serve_cache_entries(const AppState& state) { return walk_unbounded(&walk_cache_entries, state).answer; }

Answer serve_cache_upstreams(const AppState& state) { return walk_unbounded(&walk_cache_upstreams, state).answer; }

Answer serve_cache_integrity(const AppState& state) {
  auto walked = walk_unbounded(&walk_cache_integrity, state);
  if (walked.integrity_failures > 0) state.metrics->integrity_failures.add(walked.integrity_failures);
  return std::move(walked.answer);
}

}  // namespace quorvane::server::cache
