#pragma once
// The calls of quorvane.v1.ObservabilityService. Each blocks until the reply (or failure)
// arrives; get_cache_distill reads the whole reply stream and hands back every entry.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "sdk/client/call.h"
#include "sdk/client/observability_messages.h"

namespace quorvane::sdk::observability {

Result<StatsResponse, SdkError> get_stats(const SdkClient& client, const CallOptions& options = {});
Result<CircuitStatusResponse, SdkError> get_circuit_status(const SdkClient& client, const CallOptions& options = {});
Result<QueueStatsResponse, SdkError> get_queue_stats(const SdkClient& client, const CallOptions& options = {});
Result<ClientsResponse, SdkError> get_clients(const SdkClient& client, const CallOptions& options = {});
Result<PoolStatusResponse, SdkError> get_pool_status(const SdkClient& client, const CallOptions& options = {});
// All entries in stream order, or the first failure and nothing else.
Result<std::vector<DistillEntry>, SdkError> get_cache_distill(const SdkClient& client, std::string context,
                                                              std::uint32_t tier, std::uint32_t limit,
                                                              bool include_stale, const CallOptions& options = {});

}  // namespace quorvane::sdk::observability
