#pragma once
// The result records every layer shares: one hit, one answer to a query, and the small
// code sets that describe how the answer was served.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::proxy {

// How an answer was served. The numeric codes are part of the wire and metric surfaces.
enum class CacheStatus : std::uint8_t { Hit = 0, Miss = 1, Stale = 2, Frozen = 3 };

// Why a query was not answered from a fresh entry; the codes index the per-reason miss counters.
enum class MissReason : std::uint8_t { NotInCache = 0, Expired = 1, UpstreamError = 2, CircuitOpen = 3 };

// What kind of query an upstream accepts.
enum class QueryMode : std::uint8_t { Unknown = 0, TextNative = 1, VectorOnly = 2 };

// The kind of an upstream; any code of 3 or more reads as Unknown.
enum class UpstreamType : std::uint8_t { FullTextSearch = 0, VectorDatabase = 1, Hybrid = 2, Unknown = 3 };

// The JSON words: "hit", "miss", "stale", "frozen" and "not_in_cache", "expired", "upstream_error", "circuit_open".
std::string_view to_word(CacheStatus s);
std::string_view to_word(MissReason r);
std::optional<CacheStatus> cache_status_from_word(std::string_view w);
std::optional<MissReason> miss_reason_from_word(std::string_view w);
// "unknown", "text_native", "vector_only".
std::string_view to_word(QueryMode m);
QueryMode query_mode_from_code(std::uint8_t code);
UpstreamType upstream_type_from_code(std::uint8_t code);

// One hit. Its metadata is absent or any JSON value: a present JSON null (a backend's payload that
// is not an object, say) is written, hashed and sized as "null", unlike an absent one.
struct SearchResult {
  std::string id;
  float score = 0.0f;
  std::string content;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> upstream_id;

  bool has_metadata() const { return metadata.has_value(); }
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The answer to one query.
struct QueryResponse {
  std::vector<SearchResult> results;
  CacheStatus cache_status = CacheStatus::Miss;
  std::uint64_t took_ms = 0;
  std::optional<std::uint64_t> generated_at;  // Unix milliseconds
  std::optional<MissReason> miss_reason;

  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

}  // namespace quorvane::proxy
