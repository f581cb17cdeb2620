#pragma once
// Calling pool members: one call through a member's connection slots, and one attempt of the
// pool path (round-robin pick, then a walk over the other candidates when the pick fails).
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "proxy/pool.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_request.h"
#include "proxy/records.h"

namespace quorvane::proxy {

namespace connection_pool {
// Takes a slot of the member, calls its adapter, gives the slot back. Touches no health record.
boost::asio::awaitable<Result<QueryResponse, ProxyError>> query_upstream(EntryRef member, const ProxyRequest& request);
}  // namespace connection_pool

// One attempt over the pool: the member's answer with every result labelled by the member's
// name, or the single candidate's own error, or Unavailable "All upstreams failed".
boost::asio::awaitable<Result<QueryResponse, ProxyError>> query_pool(std::shared_ptr<UpstreamPool> pool,
                                                                     const ProxyRequest& request);

}  // namespace quorvane::proxy
