#pragma once
// Named contexts ([contexts.<name>]): a bundle of serving settings with its legs (references
// to [upstreams.<name>] resources with per-leg overrides), an embedder reference, cache
// overrides and its own scope, cascade and federation settings. Reading checks nothing;
// absent keys stay absent so the resolver can tell "not overridden" from any value.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/cascade_config.h"
#include "config/federated_config.h"
#include "config/record_reader.h"
#include "config/scope_config.h"

namespace quorvane::config {

// One [[contexts.<name>.upstreams]] entry: `ref` names the resource; every other key
// overrides the resource's key of the same name.
struct ContextLegConfig {
  std::string ref;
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
  // Lists too are overrides: an empty list given is not the same as no list.
  std::optional<std::vector<std::string>> metadata_columns;
  std::optional<std::string> distance_metric;
  std::optional<std::size_t> dimensions;
  std::optional<std::string> index;  // second name: collection
  std::optional<std::vector<std::string>> search_fields;
  std::optional<std::vector<std::string>> return_fields;
  std::optional<std::string> api_key;  // secret

  bool operator==(const ContextLegConfig&) const = default;
  static ReadResult<ContextLegConfig> deserialize(const toml::Value& v);
};

// [contexts.<name>.embedder]: `ref` names an [embedders] entry; the rest override it.
struct ContextEmbedderConfig {
  std::string ref;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> base_url;
  std::optional<std::size_t> batch_size;

  bool operator==(const ContextEmbedderConfig&) const = default;
  static ReadResult<ContextEmbedderConfig> deserialize(const toml::Value& v);
};

// [contexts.<name>.cache]: each key given overrides its [proxy] counterpart.
struct ContextCacheConfig {
  std::optional<std::uint64_t> fresh_secs;       // over proxy.fresh_duration_secs
  std::optional<std::uint64_t> stale_secs;       // over proxy.stale_duration_secs
  std::optional<std::size_t> max_entries;        // over proxy.max_entries
  std::optional<std::size_t> max_memory_mb;      // over proxy.cache.max_memory_mb
  std::optional<std::string> eviction_policy;    // over proxy.cache.eviction_policy

  bool operator==(const ContextCacheConfig&) const = default;
  static ReadResult<ContextCacheConfig> deserialize(const toml::Value& v);
};

struct NamedContextConfig {
  std::optional<bool> is_default;  // key `default`; false and absent differ
  std::optional<std::string> description;
  std::vector<ContextLegConfig> upstreams;
  std::optional<ContextEmbedderConfig> embedder;
  ContextCacheConfig cache;
  ProxyScopeConfig scope;
  CascadeConfig cascade;
  FederatedConfig federated;

  bool operator==(const NamedContextConfig&) const = default;
  static ReadResult<NamedContextConfig> deserialize(const toml::Value& v);
};

// The [contexts] table. Consumers must not rely on any order of its entries.
using NamedContexts = std::map<std::string, NamedContextConfig>;

// Reads the top-level `contexts` table.
ReadResult<NamedContexts> deserialize_contexts(const toml::Value& v);
// Reads a context's `upstreams`: an array of leg tables, in file order.
ReadResult<std::vector<ContextLegConfig>> deserialize_context_legs(const toml::Value& v);

std::ostream& operator<<(std::ostream& os, const ContextLegConfig& leg);
std::ostream& operator<<(std::ostream& os, const ContextEmbedderConfig& embedder);

}  // namespace quorvane::config
