#pragma once
// [packages.<name>] and [registries]: read for their shape only; nothing acts on them.
#include <map>
#include <optional>
#include <string>

#include "config/record_reader.h"

namespace quorvane::config {

struct PackageEntry {
  std::string git;
  std::optional<std::string> tag;

  bool operator==(const PackageEntry&) const = default;

  static ReadResult<PackageEntry> deserialize(const toml::Value& v);
};

ReadResult<std::map<std::string, PackageEntry>> deserialize_packages(const toml::Value& v);
ReadResult<std::map<std::string, std::string>> deserialize_registries(const toml::Value& v);

}  // namespace quorvane::config
