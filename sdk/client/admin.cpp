#include "sdk/client/admin.h"

namespace quorvane::sdk::admin {
namespace {

template <class Reply, class Request = wire::Empty>
Result<Reply, SdkError> call(const SdkClient& client, std::string_view method, const CallOptions& options,
                             const Request& request = {}) {
  return unary_call<Reply>(client, client.admin_stub(), method, request, options);
}

}  // namespace

Result<CacheClearResponse, SdkError> cache_clear(const SdkClient& client, const CallOptions& options) {
  return call<CacheClearResponse>(client, "CacheClear", options);
}

Result<CacheWarmupResponse, SdkError> cache_warmup(const SdkClient& client, const std::vector<std::string>& queries,
                                                   const CallOptions& options) {
  return call<CacheWarmupResponse>(client, "CacheWarmup", options, CacheWarmupRequest{queries, true});
}

Result<CacheEvictResponse, SdkError> cache_evict(const SdkClient& client, std::string_view upstream_id,
                                                 std::uint32_t max_entries, bool expired_only,
                                                 const CallOptions& options) {
  return call<CacheEvictResponse>(client, "CacheEvict", options,
                                  CacheEvictRequest{std::string(upstream_id), max_entries, expired_only});
}

Result<CacheIntegrityResponse, SdkError> cache_integrity(const SdkClient& client, const CallOptions& options) {
  return call<CacheIntegrityResponse>(client, "CacheIntegrity", options);
}

Result<MetricsResetResponse, SdkError> metrics_reset(const SdkClient& client, const CallOptions& options) {
  return call<MetricsResetResponse>(client, "MetricsReset", options);
}

Result<ReloadResponse, SdkError> reload(const SdkClient& client, const CallOptions& options) {
  return call<ReloadResponse>(client, "Reload", options);
}

Result<PauseResponse, SdkError> pause(const SdkClient& client, const CallOptions& options) {
  return call<PauseResponse>(client, "Pause", options);
}

Result<ResumeResponse, SdkError> resume(const SdkClient& client, const CallOptions& options) {
  return call<ResumeResponse>(client, "Resume", options);
}

Result<ListAgentsResponse, SdkError> list_agents(const SdkClient& client, const CallOptions& options) {
  return call<ListAgentsResponse>(client, "ListAgents", options);
}

Result<DeleteAgentResponse, SdkError> delete_agent(const SdkClient& client, std::string_view agent_id,
                                                   const CallOptions& options) {
  return call<DeleteAgentResponse>(client, "DeleteAgent", options, DeleteAgentRequest{std::string(agent_id)});
}

Result<RotateKeyResponse, SdkError> rotate_key(const SdkClient& client, std::string_view agent_id,
                                               std::string_view new_api_key, const CallOptions& options) {
  return call<RotateKeyResponse>(client, "RotateKey", options,
                                 RotateKeyRequest{std::string(agent_id), std::string(new_api_key)});
}

}  // namespace quorvane::sdk::admin
