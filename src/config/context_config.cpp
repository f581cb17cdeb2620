/*
 * Reads the parts of a named context: its legs, its embedder reference, its cache overrides and
 * the nested scope, cascade and federation records. Each part is read through a record declaration
 * that is built once and reused. NamedContextConfig reaches the legs through
 * deserialize_context_legs and reaches the other parts through their own deserialize functions, so
 * each table is read by the same code wherever it appears. The printers show only the fields that
 * are set, pass URLs through redaction and show api_key only as set.
 */
#include "config/context_config.h"

#include <ostream>

#include "config/debug_text.h"

namespace quorvane::config {

ReadResult<ContextLegConfig> ContextLegConfig::deserialize(const toml::Value& v) {
  using L = ContextLegConfig;
  // Each required() and alias() call applies to the key declared just before it. ref must be
  // present, type may also be spelled upstream_type, and index may also be spelled collection.
  static const RecordDecl<L> decl =
      RecordDecl<L>("ContextLegConfig")
          .key("ref", &L::ref, read::text)
          .required()
          .key("url", &L::url, read::text)
          .key("type", &L::type, read::text)
          .alias("upstream_type")
          .key("timeout_secs", &L::timeout_secs, read::u64)
          .key("weight", &L::weight, read::u32)
          .key("priority", &L::priority, read::u32)
          .key("max_concurrent", &L::max_concurrent, read::usize)
          .key("enabled", &L::enabled, read::boolean)
          .key("version_endpoint", &L::version_endpoint, read::text)
          .key("version_poll_interval_secs", &L::version_poll_interval_secs, read::u64)
          .key("query_mode", &L::query_mode, read::text)
          .key("table", &L::table, read::text)
          .key("embedding_column", &L::embedding_column, read::text)
          .key("content_column", &L::content_column, read::text)
          .key("metadata_columns", &L::metadata_columns, read::list(read::text))
          .key("distance_metric", &L::distance_metric, read::text)
          .key("dimensions", &L::dimensions, read::usize)
          .key("index", &L::index, read::text)
          .alias("collection")
          .key("search_fields", &L::search_fields, read::list(read::text))
          .key("return_fields", &L::return_fields, read::list(read::text))
          .key("api_key", &L::api_key, read::text);
  return decl.read(v);
}

ReadResult<ContextEmbedderConfig> ContextEmbedderConfig::deserialize(const toml::Value& v) {
  using E = ContextEmbedderConfig;
  // ref is the only required key here. Every other key stays absent unless it is given, so the
  // resolver can tell an override from no override.
  static const RecordDecl<E> decl = RecordDecl<E>("ContextEmbedderConfig")
                                        .key("ref", &E::ref, read::text)
                                        .required()
                                        .key("provider", &E::provider, read::text)
                                        .key("model", &E::model, read::text)
                                        .key("api_key", &E::api_key, read::text)
                                        .key("base_url", &E::base_url, read::text)
                                        .key("batch_size", &E::batch_size, read::usize);
  return decl.read(v);
}

ReadResult<ContextCacheConfig> ContextCacheConfig::deserialize(const toml::Value& v) {
  using C = ContextCacheConfig;
  // No key is required, so an empty cache table reads as all five fields absent and overrides
  // nothing from the proxy settings.
  static const RecordDecl<C> decl = RecordDecl<C>("ContextCacheConfig")
                                        .key("fresh_secs", &C::fresh_secs, read::u64)
                                        .key("stale_secs", &C::stale_secs, read::u64)
                                        .key("max_entries", &C::max_entries, read::usize)
                                        .key("max_memory_mb", &C::max_memory_mb, read::usize)
                                        .key("eviction_policy", &C::eviction_policy, read::text);
  return decl.read(v);
}

ReadResult<std::vector<ContextLegConfig>> deserialize_context_legs(const toml::Value& v) {
  // Combines the list reader with the leg record reader, so every array element goes through
  // ContextLegConfig::deserialize and the legs keep their file order.
  return read::list(read::record<ContextLegConfig>)(v);
}

namespace {
// Wraps deserialize_context_legs as a reader object with a value_type next to its call operator,
// so the upstreams key below is read by the same public function other callers use.
struct LegsReader {
  using value_type = std::vector<ContextLegConfig>;
  ReadResult<value_type> operator()(const toml::Value& v) const { return deserialize_context_legs(v); }
};
}  // namespace

ReadResult<NamedContextConfig> NamedContextConfig::deserialize(const toml::Value& v) {
  using N = NamedContextConfig;
  // The TOML key default fills is_default. embedder is optional and stays absent when not given,
  // while cache, scope, cascade and federated are always present as records whose own fields may
  // be absent.
  static const RecordDecl<N> decl = RecordDecl<N>("NamedContextConfig")
                                        .key("default", &N::is_default, read::boolean)
                                        .key("description", &N::description, read::text)
                                        .key("upstreams", &N::upstreams, LegsReader{})
                                        .key("embedder", &N::embedder, read::record<ContextEmbedderConfig>)
                                        .key("cache", &N::cache, read::record<ContextCacheConfig>)
                                        .key("scope", &N::scope, read::record<ProxyScopeConfig>)
                                        .key("cascade", &N::cascade, read::record<CascadeConfig>)
                                        .key("federated", &N::federated, read::record<FederatedConfig>);
  return decl.read(v);
}

ReadResult<NamedContexts> deserialize_contexts(const toml::Value& v) {
  // Each entry of the top-level contexts table is read by NamedContextConfig::deserialize and
  // keyed by its table name.
  return read::map(read::record<NamedContextConfig>)(v);
}

std::ostream& operator<<(std::ostream& os, const ContextLegConfig& l) {
  // Fields are printed in declaration order, and unset optionals print nothing. url and
  // version_endpoint go through redact_url, and api_key prints as <redacted> whenever it is set.
  os << "ContextLegConfig{";
  debug::field(os, "ref", l.ref);
  debug::url(os, "url", l.url);
  debug::field(os, "type", l.type);
  debug::field(os, "timeout_secs", l.timeout_secs);
  debug::field(os, "weight", l.weight);
  debug::field(os, "priority", l.priority);
  debug::field(os, "max_concurrent", l.max_concurrent);
  debug::field(os, "enabled", l.enabled);
  debug::url(os, "version_endpoint", l.version_endpoint);
  debug::field(os, "version_poll_interval_secs", l.version_poll_interval_secs);
  debug::field(os, "query_mode", l.query_mode);
  debug::field(os, "table", l.table);
  debug::field(os, "embedding_column", l.embedding_column);
  debug::field(os, "content_column", l.content_column);
  debug::field(os, "metadata_columns", l.metadata_columns);
  debug::field(os, "distance_metric", l.distance_metric);
  debug::field(os, "dimensions", l.dimensions);
  debug::field(os, "index", l.index);
  debug::field(os, "search_fields", l.search_fields);
  debug::field(os, "return_fields", l.return_fields);
  debug::secret(os, "api_key", l.api_key);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ContextEmbedderConfig& e) {
  // Shares embedder_fields with the other embedder records, so provider, model, api_key, base_url
  // and batch_size print the same way; ref is the only field printed here alone.
  os << "ContextEmbedderConfig{";
  debug::field(os, "ref", e.ref);
  debug::embedder_fields(os, e);
  return os << " }";
}

}  // namespace quorvane::config
