#pragma once
// The Prometheus text exposition (version 0.0.4): every family is one row of a table (name,
// type, HELP text, when it is written, how its samples are read from the scraped figures),
// and one small writer turns the rows into text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/server/status/figures.h"

namespace quorvane::server::status {

inline constexpr std::string_view kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";

// Everything one scrape reads, gathered before any text is written (no lock held while writing).
struct Scrape {
  proxy::MetricsSnapshot snap;
  CacheStore::Size census;  // the cache's size figures; the exposition grades nothing
  std::optional<PoolFigures> pool;
  AdaptiveStats adaptive;
  proxy::CircuitState circuit = proxy::CircuitState::Closed;
  std::uint64_t circuit_failures = 0, circuit_opened = 0, circuit_tripped = 0;
  std::uint64_t uptime_secs = 0;
  LatencyPercentiles latency;
  std::vector<ContextHitRate> contexts;
  struct Agent {
    std::string_view id;
    std::uint64_t requests, cache_hits, cache_misses, rate_limited, context_denied;
  };
  std::vector<Agent> agents;
  RequestQueue::Counts queue;
  std::uint64_t clients_active = 0, clients_completed = 0, clients_rejected = 0;
};

Scrape take_scrape(const AppState& state);

// The exposition text of one scrape.
std::string write_exposition(const Scrape& s);

// A label value as the format wants it: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view v);

}  // namespace quorvane::server::status
