#pragma once
// Named contexts joined with the resources they name, their cross-section checks, and the
// projection of the whole file onto the one effective ProxyConfig the engine runs from.
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/agent_config.h"
#include "config/config_file.h"
#include "config/context_config.h"
#include "config/proxy_config.h"
#include "config/upstream_config.h"

namespace quorvane::config {

using UpstreamResources = std::map<std::string, UpstreamResourceConfig>;

// One leg merged over the resource it names; the endpoint's id is the ref.
struct ResolvedLeg {
  std::string ref;
  UpstreamEndpointConfig endpoint;

  bool operator==(const ResolvedLeg&) const = default;
};

// A context embedder merged over the [embedders] entry it names.
struct ResolvedEmbedder {
  std::string ref;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> base_url;
  std::optional<std::size_t> batch_size;

  bool operator==(const ResolvedEmbedder&) const = default;
};

// One named context after resolution.
struct ResolvedContext {
  std::string name;
  bool is_default = false;  // `default` given as true
  std::optional<std::string> description;
  std::vector<ResolvedLeg> legs;  // file order
  std::optional<ResolvedEmbedder> embedder;
  ContextCacheConfig cache;
  ProxyScopeConfig scope;
  CascadeConfig cascade;
  FederatedConfig federated;
};

// Debug printing; credentials show only as set.
std::ostream& operator<<(std::ostream& os, const ResolvedLeg& leg);
std::ostream& operator<<(std::ostream& os, const ResolvedEmbedder& embedder);

// One ResolvedContext per context, in ascending name order, or the first failure.
Result<std::vector<ResolvedContext>, std::string> resolve_contexts(const UpstreamResources& upstreams,
                                                                    const EmbedderResources& embedders,
                                                                    const NamedContexts& contexts);

// The cross-section checks of the named-context layout; nothing when [contexts] is empty.
std::optional<std::string> validate_project(const UpstreamResources& upstreams, const EmbedderResources& embedders,
                                            const NamedContexts& contexts, const std::vector<AgentConfig>& agents);

std::string context_scope_error(const std::string& context, const std::string& scope_message);
bool has_context(const NamedContexts& contexts, const std::string& name);

// The agent and named-context checks of loading: the top-level agents when there are any,
// otherwise [[proxy.agents]], checked with the contexts.
std::optional<std::string> validate_named_contexts(const ConfigFile& file);

// The effective record: [proxy] with the legacy upstream promoted, and, when named contexts
// exist, [server], the legs of all contexts, the default context and the top-level agents.
ProxyConfig project_to_proxy(const ConfigFile& file);

}  // namespace quorvane::config
