#pragma once
// The road of one query: validation, cache probe, breaker, coalescing, the leader's attempt
// loop over the pool or the cascade, storing and counting. Every failure is a status.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "proxy/proxy_request.h"
#include "proxy/records.h"
#include "proxy/server/app_state.h"
#include "proxy/server/cache_store.h"

namespace quorvane::server {

struct QueryOutcome {
  using SharedResponse = std::shared_ptr<const proxy::QueryResponse>;

  std::uint16_t status = 200;
  std::uint64_t took_ms = 0;
  proxy::CacheStatus cache_status = proxy::CacheStatus::Miss;  // meaningful with a cached entry
  std::variant<CacheStore::EntryPtr, SharedResponse, proxy::QueryResponse> payload;
  // How many of the payload's first results answer this query: an entry or a flight's answer is
  // shared by queries asking different top_k, and each is shown only what it asked for.
  std::size_t shown = SIZE_MAX;

  const CacheStore::EntryPtr* entry() const { return std::get_if<0>(&payload); }
  const SharedResponse* shared() const { return std::get_if<1>(&payload); }
  // The results this query answers with, of `held` in the payload.
  std::size_t shown_of(std::size_t held) const { return held < shown ? held : shown; }
};

// An agent that calls the road; engine queries carry none.
struct CallingAgent {
  std::string id;
  std::vector<std::string> allowed_contexts;
};

namespace query_core {

// Whether the road accepts the request: a non-blank text of at most 10000 bytes without NUL or
// control characters other than tab, line feed and carriage return, and top_k of at most 1000.
bool request_is_valid(const proxy::ProxyRequest& request);
// The text part of that test alone.
bool query_text_is_valid(std::string_view text);

// `state` is read through the reference for the whole road: the caller keeps it alive until
// the returned awaitable has finished (an engine's handle, or a copy held by the calling task).
boost::asio::awaitable<QueryOutcome> execute_query(proxy::ProxyRequest request, const AppState& state,
                                                   std::optional<CallingAgent> agent, bool skip_cache);

// The parts of a request the fresh-hit path reads, as views into the caller's values.
struct HitRequest {
  std::string_view query;
  std::string_view context;
  std::optional<std::uint64_t> top_k;
};

// Serves the request on the calling thread when the road would answer it as a fresh hit, with
// the same counting and the same outcome; `take_id` names the request only then. Anything else
// (invalid, unknown context, refused agent, stale, expired, absent) gives nullopt and has moved
// nothing: the caller runs execute_query. Never waits; its locks are the road's short ones.
// `checked_key`, when given, is the key of the request's context and text, whose text the caller
// has already found valid (query_text_is_valid): neither is worked out again.
// The request starts and ends within this call, under no lock another thread could wait on, so
// it is counted as finished without ever being listed among the requests in flight: a listing
// taken meanwhile could not have told it apart from one registered and finished at once.
std::optional<QueryOutcome> try_serve_fresh_hit(proxy::ProxyRequest& request, const AppState& state,
                                                const std::optional<CallingAgent>& agent,
                                                const std::function<std::string()>& take_id,
                                                const proxy::CacheKey* checked_key = nullptr);
// The same for a request that needs no id: `on_served`, when given, runs where the id is taken.
std::optional<QueryOutcome> try_serve_fresh_hit(const HitRequest& request, const AppState& state,
                                                const std::optional<CallingAgent>& agent, void (*on_served)(),
                                                const proxy::CacheKey* checked_key = nullptr);

}  // namespace query_core
}  // namespace quorvane::server
