#pragma once
// Named contexts joined with the resources they name, their cross-section checks, and the
// projection of the whole file onto the one effective ProxyConfig the engine runs from.
#include <optional>
#include <string>

#include "config/config_file.h"
#include "config/proxy_config.h"

namespace quorvane::config {

// The agent and named-context checks of loading; nothing when there are no named contexts.
std::optional<std::string> validate_named_contexts(const ConfigFile& file);

// The effective record: [proxy] with the legacy upstream promoted, and, when named contexts
// exist, [server], the legs of all contexts, the default context and the top-level agents.
ProxyConfig project_to_proxy(const ConfigFile& file);

}  // namespace quorvane::config
