#pragma once
// [proxy.distill]: read and checked; its format check is its only effect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/record_reader.h"

namespace quorvane::config {

enum class DistillFormat : std::uint8_t { Md, Json, Both };

// The exact (case-sensitive) word: "md", "json", "both".
std::optional<DistillFormat> parse_distill_format(std::string_view word);

struct DistillConfig {
  std::optional<std::string> output_dir;
  std::optional<std::string> post_process_cmd;  // never run
  std::optional<std::string> format;            // word of DistillFormat
  std::optional<bool> include_stale;

  bool operator==(const DistillConfig&) const = default;
  static ReadResult<DistillConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the failing check.
  std::optional<std::string> validate() const;
};

}  // namespace quorvane::config
