#pragma once
// [server]: the listening addresses that named-context layouts lay over [proxy].
#include <optional>
#include <string>

#include "config/record_reader.h"

namespace quorvane::config {

struct ServerConfig {
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;

  bool operator==(const ServerConfig&) const = default;

  static ReadResult<ServerConfig> deserialize(const toml::Value& v);
};

}  // namespace quorvane::config
