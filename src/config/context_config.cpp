#include "config/context_config.h"

#include <ostream>

#include "config/debug_text.h"

namespace quorvane::config {

std::ostream& operator<<(std::ostream& os, const ContextLegConfig& l) {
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
  os << "ContextEmbedderConfig{";
  debug::field(os, "ref", e.ref);
  debug::field(os, "provider", e.provider);
  debug::field(os, "model", e.model);
  debug::secret(os, "api_key", e.api_key);
  debug::url(os, "base_url", e.base_url);
  debug::field(os, "batch_size", e.batch_size);
  return os << " }";
}

}  // namespace quorvane::config
