#pragma once
// Request and reply records of quorvane.v1.ContextService, each with its wire field table.
// ListContexts and GetCurrentContext send an empty request (wire::Empty).
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/client/wire.h"

namespace quorvane::sdk {

// SwitchContextRequest, CreateContextRequest and GetContextStatsRequest: one string, field 1.
struct ContextIdRequest {
  std::string context_id;
  static const wire::MessageSpec& spec();
};
using SwitchContextRequest = ContextIdRequest;
using CreateContextRequest = ContextIdRequest;
using GetContextStatsRequest = ContextIdRequest;

struct ContextInfo {
  std::string id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_accessed_ms = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  static const wire::MessageSpec& spec();
};

struct ContextStats {
  std::string context_id;
  std::uint64_t cache_entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double hit_rate = 0.0;
  static const wire::MessageSpec& spec();
};

struct ListContextsResponse {
  std::vector<ContextInfo> contexts;
  std::string current;
  static const wire::MessageSpec& spec();
};

struct CreateContextResponse {
  std::string context_id;
  std::string message;
  static const wire::MessageSpec& spec();
};

struct SwitchContextResponse {
  std::string previous;
  std::string current;
  std::string message;
  static const wire::MessageSpec& spec();
};

}  // namespace quorvane::sdk
