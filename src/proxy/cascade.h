#pragma once
// The cascade: pool members tried in tiers of equal priority, lowest first, until one answer
// is confident enough; tiers of several members can run concurrently and be fused by rank.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/cascade_config.h"
#include "proxy/metrics.h"
#include "proxy/pool.h"
#include "proxy/proxy_request.h"
#include "proxy/records.h"

namespace quorvane::proxy {

struct Cascade {
  std::shared_ptr<ProxyMetrics> metrics;
  std::shared_ptr<UpstreamPool> pool;
  config::CascadeConfig settings;
  std::shared_ptr<const Clock> clock = system_clock();
};

struct CascadeLegReport {
  std::string upstream;
  std::optional<std::string> error;  // the display text of the member's error
};

enum class CascadeOutcomeKind : std::uint8_t { Satisfied = 0, DepthLimit = 2, Exhausted = 3, TimedOut = 4 };

struct CascadeOutcome {
  std::vector<SearchResult> results;
  std::vector<std::string> tried;
  std::vector<CascadeLegReport> reports;
  std::uint64_t elapsed_ms = 0;
  CascadeOutcomeKind kind = CascadeOutcomeKind::Exhausted;

  // Whether the road must treat this run as an upstream failure rather than an answer: it
  // timed out, or it ended without a single successful call (also when it called no one).
  bool failed() const;
};

namespace cascade {

// Confidence of one list: its best score, divided by 100 for full-text members, clamped to [0, 1].
float confidence(const std::vector<SearchResult>& results, UpstreamType kind);

// One run for `request`; never fails itself. The cascade and the request must outlive the run
// (a request is not copied for it: its context may be long).
boost::asio::awaitable<CascadeOutcome> run_cascade(std::shared_ptr<const Cascade> cascade, const ProxyRequest& request);

}  // namespace cascade
}  // namespace quorvane::proxy
