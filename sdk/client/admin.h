#pragma once
// The calls of quorvane.v1.AdminService: cache and metrics, control, agents. Each blocks
// until the reply (or failure) arrives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sdk/client/admin_messages.h"
#include "sdk/client/call.h"

namespace quorvane::sdk::admin {

Result<CacheClearResponse, SdkError> cache_clear(const SdkClient& client, const CallOptions& options = {});
Result<CacheWarmupResponse, SdkError> cache_warmup(const SdkClient& client, const std::vector<std::string>& queries,
                                                   const CallOptions& options = {});
Result<CacheEvictResponse, SdkError> cache_evict(const SdkClient& client, std::string_view upstream_id,
                                                 std::uint32_t max_entries, bool expired_only,
                                                 const CallOptions& options = {});
Result<CacheIntegrityResponse, SdkError> cache_integrity(const SdkClient& client, const CallOptions& options = {});
Result<MetricsResetResponse, SdkError> metrics_reset(const SdkClient& client, const CallOptions& options = {});

Result<ReloadResponse, SdkError> reload(const SdkClient& client, const CallOptions& options = {});
Result<PauseResponse, SdkError> pause(const SdkClient& client, const CallOptions& options = {});
Result<ResumeResponse, SdkError> resume(const SdkClient& client, const CallOptions& options = {});
Result<ListAgentsResponse, SdkError> list_agents(const SdkClient& client, const CallOptions& options = {});
Result<DeleteAgentResponse, SdkError> delete_agent(const SdkClient& client, std::string_view agent_id,
                                                   const CallOptions& options = {});
Result<RotateKeyResponse, SdkError> rotate_key(const SdkClient& client, std::string_view agent_id,
                                               std::string_view new_api_key, const CallOptions& options = {});

}  // namespace quorvane::sdk::admin
