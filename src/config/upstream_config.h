#pragma once
// Upstream backends as configured: [[proxy.upstreams]] endpoints (complete, named by `id`) and
// reusable [upstreams.<name>] resources that named contexts refer to; their word sets and checks.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_reader.h"
#include "config/words.h"

namespace quorvane::config {

// Kinds of backend an `upstream_type` (or a resource's `type`) names.
enum class UpstreamBackend : std::uint8_t { Elasticsearch, OpenSearch, Qdrant, Pinecone, Milvus, Pgvector, Meilisearch };
const WordSet<UpstreamBackend>& upstream_backend_words();

// What an upstream accepts, as configuration words.
enum class QueryMode : std::uint8_t { Unknown = 0, TextNative = 1, VectorOnly = 2 };
const WordSet<QueryMode>& query_mode_words();

enum class DistanceMetric : std::uint8_t { Cosine, L2, InnerProduct };
const WordSet<DistanceMetric>& distance_metric_words();

// One pool upstream. Absent values take the adapter factory's defaults (timeout 30 s, weight 1,
// priority 0, 100 connection slots, enabled).
struct UpstreamEndpointConfig {
  std::string id;
  std::string url;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> weight;
  std::optional<std::uint32_t> priority;
  std::optional<std::size_t> max_concurrent;
  std::optional<bool> enabled;
  std::optional<std::string> version_endpoint;
  std::optional<std::uint64_t> version_poll_interval_secs;
  std::optional<std::string> upstream_type;  // word of UpstreamBackend
  std::optional<std::string> query_mode;     // word of QueryMode
  std::optional<std::string> table;
  std::optional<std::string> embedding_column;
  std::optional<std::string> content_column;
  std::vector<std::string> metadata_columns;
  std::optional<std::string> distance_metric;  // word of DistanceMetric
  std::optional<std::size_t> dimensions;
  std::optional<std::string> index;
  std::vector<std::string> search_fields;
  std::vector<std::string> return_fields;
  std::optional<std::string> api_key;  // may be a "${NAME}" reference; never printed

  bool operator==(const UpstreamEndpointConfig&) const = default;

  // The values the pool and the adapter factory use where a key is absent.
  static constexpr std::uint64_t kDefaultTimeoutSecs = 30;
  static constexpr std::size_t kDefaultMaxConcurrent = 100;
  // An upstream cannot count more connection slots than this; larger values are capped.
  static constexpr std::size_t kMaxConnectionSlots = (std::size_t{1} << 61) - 1;
  std::uint64_t effective_timeout_secs() const { return timeout_secs.value_or(kDefaultTimeoutSecs); }
  std::uint32_t effective_weight() const { return weight.value_or(1); }
  std::uint32_t effective_priority() const { return priority.value_or(0); }
  bool effective_enabled() const { return enabled.value_or(true); }
  std::size_t effective_max_concurrent() const {
    const auto n = max_concurrent.value_or(kDefaultMaxConcurrent);
    return n < kMaxConnectionSlots ? n : kMaxConnectionSlots;
  }

  static ReadResult<UpstreamEndpointConfig> deserialize(const toml::Value& v);
  // The word and kind checks; nothing when the record passes, else the first message.
  std::optional<std::string> validate() const;
};

// A named backend description; the name is its key in [upstreams].
struct UpstreamResourceConfig {
  std::optional<std::string> url;
  std::optional<std::string> type;  // second name: upstream_type
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> weight;
  std::optional<std::uint32_t> priority;
  std::optional<std::size_t> max_concurrent;
  std::optional<bool> enabled;
  std::optional<std::string> version_endpoint;
  std::optional<std::uint64_t> version_poll_interval_secs;
  std::optional<std::string> query_mode;
  std::optional<std::string> table;
  std::optional<std::string> embedding_column;
  std::optional<std::string> content_column;
  std::vector<std::string> metadata_columns;
  std::optional<std::string> distance_metric;
  std::optional<std::size_t> dimensions;
  std::optional<std::string> index;  // second name: collection
  std::vector<std::string> search_fields;
  std::vector<std::string> return_fields;
  std::optional<std::string> api_key;

  bool operator==(const UpstreamResourceConfig&) const = default;

  static ReadResult<UpstreamResourceConfig> deserialize(const toml::Value& v);
};

// [[proxy.upstreams]] in file order.
ReadResult<std::vector<UpstreamEndpointConfig>> deserialize_upstream_endpoints(const toml::Value& v);
// [upstreams], in ascending name order.
ReadResult<std::map<std::string, UpstreamResourceConfig>> deserialize_upstreams(const toml::Value& v);

// Debug printing; credentials show only as set, URLs without user-info.
std::ostream& operator<<(std::ostream& os, const UpstreamEndpointConfig& e);
std::ostream& operator<<(std::ostream& os, const UpstreamResourceConfig& r);

// Accepts a URL beginning with "http://", "https://", "postgres://" or "postgresql://".
std::optional<std::string> check_resource_url(std::string_view name, std::string_view url);

// The three loading checks of one [[proxy.upstreams]] entry: words, URL prefix, timeout range.
std::optional<std::string> check_endpoint_entry(const UpstreamEndpointConfig& e);

}  // namespace quorvane::config
