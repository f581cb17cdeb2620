#pragma once
// Request and reply records of quorvane.v1.SearchService, each with its wire field table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/client/wire.h"

namespace quorvane::sdk {

struct SearchResult {
  std::string id;
  float score = 0.0f;
  std::string content;
  std::string metadata_json;  // bytes: JSON text as sent, not checked
  std::string upstream_id;
  static const wire::MessageSpec& spec();
};

// Fields 3 to 7 exist in the schema but the client always leaves them at their defaults.
struct QueryRequest {
  std::string q;
  std::uint32_t top_k = 0;
  static const wire::MessageSpec& spec();
};

// Field 2 and 3 exist in the schema but the client always leaves them at their defaults.
struct BatchQueryRequest {
  std::vector<std::string> queries;
  static const wire::MessageSpec& spec();
};

struct FederatedQueryRequest {
  std::string q;
  std::vector<SearchResult> local_results;
  std::uint32_t top_k = 0;
  static const wire::MessageSpec& spec();
};

struct QueryResponse {
  std::vector<SearchResult> results;
  std::int32_t cache_status = 0;  // 0 not set, 1 hit, 2 miss, 3 stale, 4 frozen; passed through
  std::uint64_t took_ms = 0;
  std::uint64_t generated_at = 0;
  static const wire::MessageSpec& spec();
};

struct BatchQueryResponse {
  std::vector<QueryResponse> results;
  std::uint64_t took_ms = 0;
  std::uint32_t success_count = 0;
  std::uint32_t error_count = 0;
  bool complete = false;
  static const wire::MessageSpec& spec();
};

struct FederatedStats {
  std::uint32_t local_count = 0;
  std::uint32_t remote_count = 0;
  std::uint32_t merged_count = 0;
  std::uint64_t local_latency_ms = 0;
  std::uint64_t remote_latency_ms = 0;
  std::string fallback_reason;
  static const wire::MessageSpec& spec();
};

struct FederatedQueryResponse {
  std::vector<SearchResult> results;
  std::int32_t cache_status = 0;
  std::uint64_t took_ms = 0;
  std::optional<FederatedStats> stats;
  static const wire::MessageSpec& spec();
};

}  // namespace quorvane::sdk
