/*
 * Implements the observability calls. The five calls without arguments share a local helper that
 * sends wire::Empty over the observability stub as a unary call. get_cache_distill instead packs
 * its arguments into a GetCacheDistillRequest and uses streaming_call to collect the DistillEntry
 * records of the reply stream.
 */
#include "sdk/client/observability.h"

namespace quorvane::sdk::observability {
namespace {

// Reply selects the record the reply is decoded into, and method is the bare method name such as
// "GetStats".
template <class Reply>
Result<Reply, SdkError> call(const SdkClient& client, std::string_view method, const CallOptions& options) {
  return unary_call<Reply>(client, client.observability_stub(), method, wire::Empty{}, options);
}

}  // namespace

Result<StatsResponse, SdkError> get_stats(const SdkClient& client, const CallOptions& options) {
  return call<StatsResponse>(client, "GetStats", options);
}

Result<CircuitStatusResponse, SdkError> get_circuit_status(const SdkClient& client, const CallOptions& options) {
  return call<CircuitStatusResponse>(client, "GetCircuitStatus", options);
}

Result<QueueStatsResponse, SdkError> get_queue_stats(const SdkClient& client, const CallOptions& options) {
  return call<QueueStatsResponse>(client, "GetQueueStats", options);
}

Result<ClientsResponse, SdkError> get_clients(const SdkClient& client, const CallOptions& options) {
  return call<ClientsResponse>(client, "GetClients", options);
}

Result<PoolStatusResponse, SdkError> get_pool_status(const SdkClient& client, const CallOptions& options) {
  return call<PoolStatusResponse>(client, "GetPoolStatus", options);
}

Result<std::vector<DistillEntry>, SdkError> get_cache_distill(const SdkClient& client, std::string context,
                                                              std::uint32_t tier, std::uint32_t limit,
                                                              bool include_stale, const CallOptions& options) {
  // context is moved into the request, so a caller passing an rvalue avoids a copy. tier, limit
  // and include_stale pass through unchecked, zero included.
  return streaming_call<DistillEntry>(client, client.observability_stub(), "GetCacheDistill",
                                      GetCacheDistillRequest{std::move(context), tier, limit, include_stale},
                                      options);
}

}  // namespace quorvane::sdk::observability
