#pragma once
// The observability routes' handlers. Each reads its own copy of the application state's
// handles (atomics, one shard or lock at a time, never an engine-wide lock), calls no upstream
// and answers at once. The router binds them to paths.
#include <string_view>

#include "proxy/server/app_state.h"
#include "proxy/server/status/answer.h"
#include "proxy/server/status/shared_walk.h"

namespace quorvane::server {

// GET /peer/status: an engine takes part in no peer replication.
status::Answer serve_peer_status(const AppState& state);

namespace status {
Answer serve_health(const AppState& state);
Answer serve_ready(const AppState& state);
Answer serve_metrics(const AppState& state);
Answer serve_stats(const AppState& state);
Answer serve_prometheus(const AppState& state);
Answer serve_queue(const AppState& state);
Answer serve_audit(const AppState& state);
Answer serve_runtime_metrics(const AppState& state);
Answer serve_runtime_dump(const AppState& state);
Answer serve_clients(const AppState& state);
Answer serve_circuit(const AppState& state);
Answer serve_query_stats(const AppState& state);
Answer serve_pool(const AppState& state);
}  // namespace status

namespace cache {
// One walk over the cache for each of these routes, whose answer the router shares among the
// requests waiting for it (shared_walk.h); the serve_ forms below walk for one call alone.
status::WalkAnswer walk_cache_entries(const AppState& state, status::BodyCharge& charge);
status::WalkAnswer walk_cache_upstreams(const AppState& state, status::BodyCharge& charge);
// Counts the damaged entries it finds; adding them to integrity_failures is each call's part.
status::WalkAnswer walk_cache_integrity(const AppState& state, status::BodyCharge& charge);

status::Answer serve_cache_entries(const AppState& state);
status::Answer serve_cache_upstreams(const AppState& state);
// Also adds every damaged entry found to the integrity_failures counter.
status::Answer serve_cache_integrity(const AppState& state);
}  // namespace cache

namespace context {
status::Answer serve_contexts(const AppState& state);
status::Answer serve_current_context(const AppState& state);
// `id` is the percent-decoded path segment.
status::Answer serve_context_stats(const AppState& state, std::string_view id);
}  // namespace context

}  // namespace quorvane::server
