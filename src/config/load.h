#pragma once
// Loading the engine's configuration file: read, parse, check in a fixed order, project.
#include <optional>
#include <string>

#include "common/result.h"
#include "config/config_file.h"
#include "config/core_error.h"
#include "config/proxy_config.h"

namespace quorvane::config {

struct LoadedConfig {
  ProxyConfig effective;  // what the engine state is built from
  ConfigFile file;        // kept by start-up until the state is built
};

// The checks of a file as read, in loading order; nothing, or the first failure.
std::optional<CoreError> validate_config_file(const ConfigFile& file);

// Runs the whole loading procedure on an optional path (raw bytes). The failure is the text
// users see inside the engine's configuration error.
Result<LoadedConfig, std::string> load_engine_config(const std::optional<std::string>& path);

// The same procedure on a file's text, from parsing on; for callers that already hold the text.
Result<LoadedConfig, CoreError> load_config_text(const std::string& text);

}  // namespace quorvane::config
