#include "config/distill_config.h"

namespace quorvane::config {

std::optional<DistillFormat> parse_distill_format(std::string_view word) {
  if (word == "md") return DistillFormat::Md;
  if (word == "json") return DistillFormat::Json;
  if (word == "both") return DistillFormat::Both;
  return std::nullopt;
}

std::optional<std::string> DistillConfig::validate() const {
  if (format && !parse_distill_format(*format)) {
    return "proxy.distill.format must be 'md', 'json', or 'both', got '" + *format + "'";
  }
  return std::nullopt;
}

}  // namespace quorvane::config
