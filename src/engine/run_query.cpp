#include "engine/run_query.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/key_memo.h"

namespace quorvane::engine {

namespace {
std::atomic<std::uint64_t> g_request_counter{0};

std::string next_request_id() { return "eng-" + std::to_string(take_request_number()); }

// The request the engine entry builds, still without its id.
proxy::ProxyRequest unnumbered(const EngineView& engine, std::string query, std::optional<std::uint64_t> top_k,
                               std::optional<std::string> context) {
  proxy::ProxyRequest request;
  request.top_k = top_k;
  request.query = std::move(query);
  if (context) {
    request.context = std::move(*context);
  } else {
    request.context = engine.default_context;
  }
  request.source = "engine";
  return request;
}
}  // namespace

std::uint64_t take_request_number() { return g_request_counter.fetch_add(1, std::memory_order_relaxed); }

std::vector<proxy::SearchResult> copy_results(const std::vector<proxy::SearchResult>& results) { return results; }

proxy::QueryResponse response_from_outcome(server::QueryOutcome outcome) {
  if (const auto* e = outcome.entry()) {
    proxy::QueryResponse r;
    const proxy::PackedResults& held = (*e)->results();
    const std::size_t n = outcome.shown_of(held.size());
    r.results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) r.results.push_back(held[i].unpacked());
    r.generated_at = (*e)->generated_at();
    r.took_ms = outcome.took_ms;
    r.cache_status = outcome.cache_status;
    // A miss is served from the entry it has just stored, which keeps why it missed.
    if (outcome.cache_status == proxy::CacheStatus::Miss) r.miss_reason = (*e)->miss_reason();
    return r;
  }
  if (const auto* s = outcome.shared()) {
    proxy::QueryResponse r;
    const auto& held = (*s)->results;
    r.results.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(outcome.shown_of(held.size())));
    r.generated_at = (*s)->generated_at;
    r.cache_status = (*s)->cache_status;
    r.miss_reason = (*s)->miss_reason;
    r.took_ms = outcome.took_ms;
    return r;
  }
  return std::get<proxy::QueryResponse>(std::move(outcome.payload));
}

boost::asio::awaitable<Result<server::QueryOutcome, EngineError>> run_query_outcome(const EngineView& engine,
                                                                                    QueryArgs args) {
  if (engine.shutdown.is_cancelled()) co_return err(EngineError::closed());
  proxy::ProxyRequest request = unnumbered(engine, std::move(args.query), args.top_k, std::move(args.context));
  request.request_id = next_request_id();
  // Named, not built in the call: GCC 12 may destroy a temporary argument of a coroutine call
  // inside co_await twice.
  std::optional<server::CallingAgent> no_agent;
  auto outcome = co_await server::query_core::execute_query(std::move(request), engine.state, std::move(no_agent),
                                                            args.skip_cache);
  if (outcome.status != 200) co_return err(EngineError::query("status " + std::to_string(outcome.status)));
  co_return std::move(outcome);
}

boost::asio::awaitable<Result<proxy::QueryResponse, EngineError>> run_query(const EngineView& engine, QueryArgs args) {
  auto outcome = co_await run_query_outcome(engine, std::move(args));
  if (!outcome) co_return err(std::move(outcome).error());
  co_return response_from_outcome(std::move(outcome).value());
}

namespace {

// Built on a thread's first query: thread-local storage of a loaded library is kept small.
thread_local std::unique_ptr<KeyMemo> t_keys;

KeyMemo& key_memo() {
  if (!t_keys) t_keys = std::make_unique<KeyMemo>();
  return *t_keys;
}

// Only the number is taken: a request served here is never listed under its id.
void take_number() { (void)take_request_number(); }

}  // namespace

std::optional<server::QueryOutcome> try_fresh_hit(const EngineView& engine, const HitArgs& args) {
  if (args.skip_cache || engine.shutdown.is_cancelled()) return std::nullopt;
  const std::string_view context = args.context != nullptr ? *args.context : engine.default_context;
  const proxy::CacheKey* key = key_memo().key_of(context, args.query);
  if (key == nullptr) return std::nullopt;  // the full road reports it
  const server::query_core::HitRequest request{args.query, context, args.top_k};
  return server::query_core::try_serve_fresh_hit(request, engine.state, std::nullopt, &take_number, key);
}

}  // namespace quorvane::engine
