/*
 * Reads agent, embedder and embedding tables from TOML through declarative RecordDecl
 * descriptions, and prints each record for debugging. Each deserialize builds its decl once in a
 * function-local static, binding each key to a member pointer and a reader, then passes the value
 * to decl.read. deserialize_agents and deserialize_embedders compose the per-record reader with
 * list and map readers. The printers route api_key through debug::secret instead of debug::field.
 */
#include "config/agent_config.h"

#include <ostream>

#include "config/debug_text.h"

namespace quorvane::config {

ReadResult<AgentConfig> AgentConfig::deserialize(const toml::Value& v) {
  using A = AgentConfig;
  // Built once on first call; function-local static initialisation is thread-safe in C++.
  // required() is chained only after id and api_key, so those are the two keys an agent table must
  // have.
  static const RecordDecl<A> decl = RecordDecl<A>("AgentConfig")
                                        .key("id", &A::id, read::text)
                                        .required()
                                        .key("api_key", &A::api_key, read::text)
                                        .required()
                                        .key("default_context", &A::default_context, read::text)
                                        .key("allowed_contexts", &A::allowed_contexts, read::list(read::text))
                                        .key("priority_class", &A::priority_class, read::u32)
                                        .key("rate_limit_rps", &A::rate_limit_rps, read::u32)
                                        .key("enabled", &A::enabled, read::boolean);
  return decl.read(v);
}

ReadResult<std::vector<AgentConfig>> deserialize_agents(const toml::Value& v) {
  // read::record<AgentConfig> is the element reader handed to read::list, so each array entry goes
  // through the decl above.
  return read::list(read::record<AgentConfig>)(v);
}

ReadResult<EmbedderResourceConfig> EmbedderResourceConfig::deserialize(const toml::Value& v) {
  using E = EmbedderResourceConfig;
  // No key here is marked required, so an empty embedder table is accepted by this reader.
  static const RecordDecl<E> decl = RecordDecl<E>("EmbedderResourceConfig")
                                        .key("provider", &E::provider, read::text)
                                        .key("model", &E::model, read::text)
                                        .key("api_key", &E::api_key, read::text)
                                        .key("base_url", &E::base_url, read::text)
                                        .key("batch_size", &E::batch_size, read::usize);
  return decl.read(v);
}

ReadResult<EmbedderResources> deserialize_embedders(const toml::Value& v) {
  return read::map(read::record<EmbedderResourceConfig>)(v);
}

ReadResult<EmbeddingConfig> EmbeddingConfig::deserialize(const toml::Value& v) {
  using E = EmbeddingConfig;
  static const RecordDecl<E> decl = RecordDecl<E>("EmbeddingConfig")
                                        .key("model_path", &E::model_path, read::text)
                                        .key("tokenizer_path", &E::tokenizer_path, read::text)
                                        .key("batch_size", &E::batch_size, read::usize)
                                        .key("provider", &E::provider, read::text)
                                        .key("api_key", &E::api_key, read::text)
                                        .key("base_url", &E::base_url, read::text);
  return decl.read(v);
}

// A plain vector copy is deep because every AgentConfig member is a value type: strings,
// optionals, a vector of strings and scalars.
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
  // Embedder fields are printed by the shared debug::embedder_fields helper, while the other two
  // printers list their fields inline.
  debug::embedder_fields(os, e);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const EmbeddingConfig& e) {
  os << "EmbeddingConfig{";
  debug::field(os, "model_path", e.model_path);
  debug::field(os, "tokenizer_path", e.tokenizer_path);
  debug::field(os, "batch_size", e.batch_size);
  debug::field(os, "provider", e.provider);
  debug::secret(os, "api_key", e.api_key);
  // base_url goes through debug::url, not debug::field; the embedder printer leaves its base_url
  // to embedder_fields.
  debug::url(os, "base_url", e.base_url);
  return os << " }";
}

}  // namespace quorvane::config
