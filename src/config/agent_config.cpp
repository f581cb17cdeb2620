#include "config/agent_config.h"

#include <ostream>

#include "config/debug_text.h"

namespace quorvane::config {

std::vector<AgentConfig> clone_agents(const std::vector<AgentConfig>& agents) { return agents; }

std::ostream& operator<<(std::ostream& os, const AgentConfig& a) {
  os << "AgentConfig{";
  debug::field(os, "id", a.id);
  debug::secret(os, "api_key", a.api_key);
  debug::field(os, "default_context", a.default_context);
  debug::field(os, "allowed_contexts", a.allowed_contexts);
  debug::field(os, "priority_class", a.priority_class);
  debug::field(os, "rate_limit_rps", a.rate_limit_rps);
  debug::field(os, "enabled", a.enabled);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const EmbedderResourceConfig& e) {
  os << "EmbedderResourceConfig{";
  debug::field(os, "provider", e.provider);
  debug::field(os, "model", e.model);
  debug::secret(os, "api_key", e.api_key);
  debug::url(os, "base_url", e.base_url);
  debug::field(os, "batch_size", e.batch_size);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const EmbeddingConfig& e) {
  os << "EmbeddingConfig{";
  debug::field(os, "model_path", e.model_path);
  debug::field(os, "tokenizer_path", e.tokenizer_path);
  debug::field(os, "batch_size", e.batch_size);
  debug::field(os, "provider", e.provider);
  debug::secret(os, "api_key", e.api_key);
  debug::url(os, "base_url", e.base_url);
  return os << " }";
}

}  // namespace quorvane::config
