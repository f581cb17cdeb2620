/*
 * Declares the plain records exchanged with the observability service. Every scalar member
 * defaults to zero or false, and each record exposes a static spec() that gives its wire field
 * table.
 */
#pragma once
// Request and reply records of quorvane.v1.ObservabilityService, each with its wire field
// table. GetStats, GetCircuitStatus, GetQueueStats, GetClients and GetPoolStatus send an
// empty request (wire::Empty).
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/client/wire.h"

namespace quorvane::sdk {

struct GetCacheDistillRequest {
  std::string context;  // empty: no context given
  // tier and limit are passed through from get_cache_distill unchanged, zero included.
  std::uint32_t tier = 0;
  std::uint32_t limit = 0;
  bool include_stale = false;
  static const wire::MessageSpec& spec();
};

struct StatsResponse {
  std::uint64_t uptime_secs = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t total_hits = 0;
  std::uint64_t total_misses = 0;
  // hit_rate is its own field; nothing here recomputes it from total_hits and total_misses.
  double hit_rate = 0.0;
  std::uint64_t upstream_requests = 0;
  std::uint64_t upstream_failures = 0;
  double upstream_error_rate = 0.0;
  std::string degradation_level;
  bool paused = false;
  static const wire::MessageSpec& spec();
};

struct CircuitStatusResponse {
  std::string state;
  std::uint64_t failure_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t consecutive_failures = 0;
  static const wire::MessageSpec& spec();
};

struct QueueStatsResponse {
  std::uint64_t pending = 0;
  std::uint64_t capacity = 0;
  // utilization arrives as a separate field and is not derived here from pending and capacity.
  double utilization = 0.0;
  static const wire::MessageSpec& spec();
};

struct ClientInfo {
  std::string request_id;
  std::uint64_t started_at_ms = 0;
  std::string query;
  std::string source;
  static const wire::MessageSpec& spec();
};

struct ClientsResponse {
  std::vector<ClientInfo> clients;
  std::uint64_t total_completed = 0;
  std::uint64_t total_rejected = 0;
  static const wire::MessageSpec& spec();
};

struct UpstreamInfo {
  std::string id;
  std::string url;
  std::string health_status;
  std::uint32_t weight = 0;
  std::uint32_t priority = 0;
  static const wire::MessageSpec& spec();
};

struct PoolStatusResponse {
  // The four counts are fields separate from upstreams; nothing here checks that they agree with
  // the length of the list.
  std::uint32_t total_upstreams = 0;
  std::uint32_t healthy_upstreams = 0;
  std::uint32_t degraded_upstreams = 0;
  std::uint32_t offline_upstreams = 0;
  std::vector<UpstreamInfo> upstreams;
  static const wire::MessageSpec& spec();
};

struct DistillEntry {
  std::string query;
  std::string context_id;
  std::string upstream_id;
  std::uint64_t cached_at_ms = 0;
  std::uint32_t extended_count = 0;
  std::string response_json;  // bytes: never parsed or validated
  std::string hash_hex;
  std::vector<float> embedding;
  static const wire::MessageSpec& spec();
};

}  // namespace quorvane::sdk
