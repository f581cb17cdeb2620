#pragma once
// [search], [web] and [context]: read for their value types only; no check looks at them and the
// engine takes nothing from them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/federated_config.h"
#include "config/record_reader.h"

namespace quorvane::config {

struct SearchConfig {
  std::optional<bool> use_hybrid;
  std::optional<std::size_t> default_limit;
  std::optional<bool> auto_index_on_install;
  FederatedConfig federated;  // every key absent when the table is; never validated here

  bool operator==(const SearchConfig&) const = default;

  static ReadResult<SearchConfig> deserialize(const toml::Value& v);
};

struct WebConfig {
  std::optional<bool> auto_index;
  std::optional<std::string> content_dir;

  bool operator==(const WebConfig&) const = default;

  static ReadResult<WebConfig> deserialize(const toml::Value& v);
};

struct ContextConfig {
  std::optional<std::vector<std::string>> paths;  // absent stays absent, unlike most lists
  std::optional<std::uint64_t> warm_interval;
  std::optional<std::size_t> warm_limit;

  bool operator==(const ContextConfig&) const = default;

  static ReadResult<ContextConfig> deserialize(const toml::Value& v);
};

}  // namespace quorvane::config
