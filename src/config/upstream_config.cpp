/*
 * Turns parsed TOML values into upstream records, checks them and prints them for debugging. Each
 * of the two record kinds gets its layout from a RecordDecl that is built once, on the first call
 * to its deserialize, and reused after that. The endpoint record carries its own required id and
 * url. The resource record carries no id, because deserialize_upstreams names each one by its
 * table key. check_endpoint_entry runs validate, then the URL prefix check, then the timeout
 * range, and returns the first message it gets. operator<< prints the fields the two records share
 * through common_fields.
 */
#include "config/upstream_config.h"

#include <ostream>

#include "config/debug_text.h"
#include "config/redact.h"

namespace quorvane::config {

// Each word table is a function-local static, so it is built once on first use, and C++11 makes
// that first build thread-safe. validate uses contains() to test a value and joined() to list the
// accepted words in its message.
const WordSet<UpstreamBackend>& upstream_backend_words() {
  static const WordSet<UpstreamBackend> words{
      {"elasticsearch", UpstreamBackend::Elasticsearch}, {"opensearch", UpstreamBackend::OpenSearch},
      {"qdrant", UpstreamBackend::Qdrant},               {"pinecone", UpstreamBackend::Pinecone},
      {"milvus", UpstreamBackend::Milvus},               {"pgvector", UpstreamBackend::Pgvector},
      {"meilisearch", UpstreamBackend::Meilisearch},
  };
  return words;
}

const WordSet<QueryMode>& query_mode_words() {
  static const WordSet<QueryMode> words{
      {"text_native", QueryMode::TextNative}, {"vector_only", QueryMode::VectorOnly}, {"unknown", QueryMode::Unknown}};
  return words;
}

const WordSet<DistanceMetric>& distance_metric_words() {
  static const WordSet<DistanceMetric> words{
      {"cosine", DistanceMetric::Cosine}, {"l2", DistanceMetric::L2}, {"inner_product", DistanceMetric::InnerProduct}};
  return words;
}

ReadResult<UpstreamEndpointConfig> UpstreamEndpointConfig::deserialize(const toml::Value& v) {
  using E = UpstreamEndpointConfig;
  // The declaration is static, so the key chain is built only on the first call. Each required()
  // follows id or url, which makes those two keys mandatory. Every other key is optional here.
  static const RecordDecl<E> decl = RecordDecl<E>("UpstreamEndpointConfig")
                                        .key("id", &E::id, read::text)
                                        .required()
                                        .key("url", &E::url, read::text)
                                        .required()
                                        .key("timeout_secs", &E::timeout_secs, read::u64)
                                        .key("weight", &E::weight, read::u32)
                                        .key("priority", &E::priority, read::u32)
                                        .key("max_concurrent", &E::max_concurrent, read::usize)
                                        .key("enabled", &E::enabled, read::boolean)
                                        .key("version_endpoint", &E::version_endpoint, read::text)
                                        .key("version_poll_interval_secs", &E::version_poll_interval_secs, read::u64)
                                        .key("upstream_type", &E::upstream_type, read::text)
                                        .key("query_mode", &E::query_mode, read::text)
                                        .key("table", &E::table, read::text)
                                        .key("embedding_column", &E::embedding_column, read::text)
                                        .key("content_column", &E::content_column, read::text)
                                        .key("metadata_columns", &E::metadata_columns, read::list(read::text))
                                        .key("distance_metric", &E::distance_metric, read::text)
                                        .key("dimensions", &E::dimensions, read::usize)
                                        .key("index", &E::index, read::text)
                                        .key("search_fields", &E::search_fields, read::list(read::text))
                                        .key("return_fields", &E::return_fields, read::list(read::text))
                                        .key("api_key", &E::api_key, read::text);
  // decl.read returns either the filled record or the reader's failure for the given value.
  return decl.read(v);
}

ReadResult<UpstreamResourceConfig> UpstreamResourceConfig::deserialize(const toml::Value& v) {
  using R = UpstreamResourceConfig;
  // Each alias() follows a key and gives it a second accepted spelling. So "upstream_type" is read
  // into type, and "collection" is read into index. No key is marked required.
  static const RecordDecl<R> decl = RecordDecl<R>("UpstreamResourceConfig")
                                        .key("url", &R::url, read::text)
                                        .key("type", &R::type, read::text)
                                        .alias("upstream_type")
                                        .key("timeout_secs", &R::timeout_secs, read::u64)
                                        .key("weight", &R::weight, read::u32)
                                        .key("priority", &R::priority, read::u32)
                                        .key("max_concurrent", &R::max_concurrent, read::usize)
                                        .key("enabled", &R::enabled, read::boolean)
                                        .key("version_endpoint", &R::version_endpoint, read::text)
                                        .key("version_poll_interval_secs", &R::version_poll_interval_secs, read::u64)
                                        .key("query_mode", &R::query_mode, read::text)
                                        .key("table", &R::table, read::text)
                                        .key("embedding_column", &R::embedding_column, read::text)
                                        .key("content_column", &R::content_column, read::text)
                                        .key("metadata_columns", &R::metadata_columns, read::list(read::text))
                                        .key("distance_metric", &R::distance_metric, read::text)
                                        .key("dimensions", &R::dimensions, read::usize)
                                        .key("index", &R::index, read::text)
                                        .alias("collection")
                                        .key("search_fields", &R::search_fields, read::list(read::text))
                                        .key("return_fields", &R::return_fields, read::list(read::text))
                                        .key("api_key", &R::api_key, read::text);
  return decl.read(v);
}

ReadResult<std::vector<UpstreamEndpointConfig>> deserialize_upstream_endpoints(const toml::Value& v) {
  // An array of tables, each read as one endpoint record in array order. The first failing entry
  // becomes the result's failure.
  return read::list(read::record<UpstreamEndpointConfig>)(v);
}

ReadResult<std::map<std::string, UpstreamResourceConfig>> deserialize_upstreams(const toml::Value& v) {
  // Each key of the given table becomes a map key and names the resource read from its value. The
  // map keeps no source order; std::map sorts the names.
  return read::map(read::record<UpstreamResourceConfig>)(v);
}

std::optional<std::string> UpstreamEndpointConfig::validate() const {
  // Every message starts with this prefix. For example, an id of "es1" gives "upstream 'es1': …".
  const auto prefix = "upstream '" + id + "': ";
  // The checks run in a fixed order and stop at the first failure. A record with both a bad
  // upstream_type and a bad query_mode reports only the upstream_type.
  if (upstream_type && !upstream_backend_words().contains(*upstream_type))
    return prefix + "invalid upstream_type '" + *upstream_type + "', expected one of: " +
           upstream_backend_words().joined();
  if (query_mode && !query_mode_words().contains(*query_mode))
    return prefix + "invalid query_mode '" + *query_mode + "', expected one of: " + query_mode_words().joined();
  // The comparison is exact and case-sensitive. upstream_type = "pgvector" with no table fails
  // here, but "PgVector" has already failed the membership test above.
  if (upstream_type && *upstream_type == "pgvector" && !table)
    return prefix + "pgvector upstream requires 'table' field";
  if (distance_metric && !distance_metric_words().contains(*distance_metric))
    return prefix + "invalid distance_metric '" + *distance_metric + "', expected one of: " +
           distance_metric_words().joined();
  return std::nullopt;
}

std::optional<std::string> check_resource_url(std::string_view name, std::string_view url) {
  for (std::string_view p : {"http://", "https://", "postgres://", "postgresql://"})
    if (url.substr(0, p.size()) == p) return std::nullopt;
  return "upstream '" + std::string(name) + "': URL must start with http(s):// or postgres(ql)://, got '" +
         redact_url(url) + "'";
}

// Only endpoint records go through this check. An absent timeout_secs passes. Values 1 through 300
// pass, while 0 or 301 give "upstream 'id': timeout_secs must be 1..=300, got 301".
std::optional<std::string> check_endpoint_entry(const UpstreamEndpointConfig& e) {
  if (auto m = e.validate()) return m;
  if (auto m = check_resource_url(e.id, e.url)) return m;
  if (e.timeout_secs && (*e.timeout_secs == 0 || *e.timeout_secs > 300))
    return "upstream '" + e.id + "': timeout_secs must be 1..=300, got " + std::to_string(*e.timeout_secs);
  return std::nullopt;
}

namespace {

// The keys both records share, in the endpoint's order.
template <class R>
void common_fields(std::ostream& os, const R& r) {
  debug::field(os, "timeout_secs", r.timeout_secs);
  debug::field(os, "weight", r.weight);
  debug::field(os, "priority", r.priority);
  debug::field(os, "max_concurrent", r.max_concurrent);
  debug::field(os, "enabled", r.enabled);
  // version_endpoint goes through debug::url rather than debug::field, the same as the records'
  // url fields.
  debug::url(os, "version_endpoint", r.version_endpoint);
  debug::field(os, "version_poll_interval_secs", r.version_poll_interval_secs);
  debug::field(os, "query_mode", r.query_mode);
  debug::field(os, "table", r.table);
  debug::field(os, "embedding_column", r.embedding_column);
  debug::field(os, "content_column", r.content_column);
  debug::field(os, "metadata_columns", r.metadata_columns);
  debug::field(os, "distance_metric", r.distance_metric);
  debug::field(os, "dimensions", r.dimensions);
  debug::field(os, "index", r.index);
  debug::field(os, "search_fields", r.search_fields);
  debug::field(os, "return_fields", r.return_fields);
  // api_key goes through debug::secret rather than debug::field.
  debug::secret(os, "api_key", r.api_key);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const UpstreamEndpointConfig& e) {
  os << "UpstreamEndpointConfig{";
  debug::field(os, "id", e.id);
  // The endpoint's url is wrapped in std::optional to match the form in which the resource's url
  // and version_endpoint are given to debug::url.
  debug::url(os, "url", std::optional<std::string>(e.url));
  // For an endpoint, upstream_type is printed before the shared keys. The resource prints its
  // equivalent under the name "type".
  debug::field(os, "upstream_type", e.upstream_type);
  common_fields(os, e);
  // The " }" closes the brace opened by the type name.
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const UpstreamResourceConfig& r) {
  os << "UpstreamResourceConfig{";
  // The resource has no id, so output starts at url. When several resources are printed, only the
  // map key tells them apart.
  debug::url(os, "url", r.url);
  debug::field(os, "type", r.type);
  common_fields(os, r);
  return os << " }";
}

}  // namespace quorvane::config
