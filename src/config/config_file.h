#pragma once
// The engine's whole configuration file: thirteen optional top-level keys.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "config/auxiliary_config.h"
#include "config/context_config.h"
#include "config/packages.h"
#include "config/proxy_config.h"
#include "config/record_reader.h"
#include "config/server_config.h"
#include "config/upstream_config.h"

namespace quorvane::config {

struct ConfigFile {
  std::optional<toml::Value> llm;  // refused by loading whenever present
  std::map<std::string, PackageEntry> packages;
  std::map<std::string, std::string> registries;
  SearchConfig search;
  EmbeddingConfig embedding;
  WebConfig web;
  ProxyConfig proxy;
  ContextConfig context;
  ServerConfig server;
  std::map<std::string, UpstreamResourceConfig> upstreams;  // ascending name order
  EmbedderResources embedders;
  NamedContexts contexts;
  std::vector<AgentConfig> agents;

  static ReadResult<ConfigFile> deserialize(const toml::Value& root);
};

}  // namespace quorvane::config
