#pragma once
// Agents (callers identified by an API key, [[agents]] and [[proxy.agents]]), named embedders
// ([embedders.<name>]) and the [embedding] table. Debug printing never shows a credential.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/record_reader.h"

namespace quorvane::config {

struct AgentConfig {
  std::string id;
  std::string api_key;  // secret
  std::optional<std::string> default_context;
  std::vector<std::string> allowed_contexts;
  std::optional<std::uint32_t> priority_class;  // absent: 0
  std::optional<std::uint32_t> rate_limit_rps;  // absent: no request-rate limiter
  bool enabled = true;

  bool operator==(const AgentConfig&) const = default;
  static ReadResult<AgentConfig> deserialize(const toml::Value& v);
};

// Reads [[agents]] or [[proxy.agents]]: an array of agent tables, in file order.
ReadResult<std::vector<AgentConfig>> deserialize_agents(const toml::Value& v);
// A deep copy of an agent list.
std::vector<AgentConfig> clone_agents(const std::vector<AgentConfig>& agents);

struct EmbedderResourceConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> base_url;
  std::optional<std::size_t> batch_size;

  bool operator==(const EmbedderResourceConfig&) const = default;
  static ReadResult<EmbedderResourceConfig> deserialize(const toml::Value& v);
};

// Read and kept only; nothing checks or opens the paths.
struct EmbeddingConfig {
  std::optional<std::string> model_path;
  std::optional<std::string> tokenizer_path;
  std::optional<std::size_t> batch_size;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> base_url;

  bool operator==(const EmbeddingConfig&) const = default;
  static ReadResult<EmbeddingConfig> deserialize(const toml::Value& v);
};

// The top-level `embedders` table. Consumers must not rely on any order of its entries.
using EmbedderResources = std::map<std::string, EmbedderResourceConfig>;
ReadResult<EmbedderResources> deserialize_embedders(const toml::Value& v);

std::ostream& operator<<(std::ostream& os, const AgentConfig& agent);
std::ostream& operator<<(std::ostream& os, const EmbedderResourceConfig& embedder);
std::ostream& operator<<(std::ostream& os, const EmbeddingConfig& embedding);

}  // namespace quorvane::config
