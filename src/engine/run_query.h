#pragma once
// The engine's in-process query entry: builds the request, runs the road and turns its outcome
// into an answer or an EngineError.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/runtime/cancellation_token.h"
#include "engine/engine_error.h"
#include "proxy/records.h"
#include "proxy/server/app_state.h"
#include "proxy/server/query_core.h"

namespace quorvane::engine {

struct QueryArgs {
  std::string query;
  std::optional<std::uint64_t> top_k;
  std::optional<std::string> context;  // the engine's default context when absent
  // Accepted for the Python signature; nothing reads them.
  std::optional<std::uint64_t> ttl;
  std::optional<bool> semantic;
  std::optional<double> threshold;
  bool skip_cache = false;
};

// What run_query needs of an engine.
struct EngineView {
  server::AppState state;
  std::string default_context;
  rt::CancellationToken shutdown;
};

// Fails with Closed once `shutdown` is cancelled, and with Query "status {n}" for any road
// status but 200.
boost::asio::awaitable<Result<proxy::QueryResponse, EngineError>> run_query(const EngineView& engine, QueryArgs args);
// The same, giving the served outcome itself, for a caller that reads the answer where the road
// holds it (a cached entry, a coalesced answer) instead of from a copy.
boost::asio::awaitable<Result<server::QueryOutcome, EngineError>> run_query_outcome(const EngineView& engine,
                                                                                    QueryArgs args);

// A query's arguments as the fresh-hit path reads them: views into the caller's values.
struct HitArgs {
  std::string_view query;
  const std::string* context = nullptr;  // the engine's default context when null
  std::optional<std::uint64_t> top_k;
  bool skip_cache = false;
};

// The same query answered on the calling thread when it is a fresh hit of an open engine: the
// outcome run_query would have turned into its answer, counted and numbered the same way.
// nullopt when it needs the full road (closed engine, skip_cache, anything but a fresh hit);
// then nothing has been counted and no request number taken.
std::optional<server::QueryOutcome> try_fresh_hit(const EngineView& engine, const HitArgs& args);

// The answer a 200 outcome stands for, with the outcome's took_ms.
proxy::QueryResponse response_from_outcome(server::QueryOutcome outcome);

std::vector<proxy::SearchResult> copy_results(const std::vector<proxy::SearchResult>& results);

// The process-wide request counter behind the ids "eng-{n}"; returns the value taken.
std::uint64_t take_request_number();

}  // namespace quorvane::engine
