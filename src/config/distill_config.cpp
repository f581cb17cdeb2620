/*
 * Reads the [proxy.distill] table and checks its format word against the three accepted spellings,
 * which is the only check validate runs.
 */
#include "config/distill_config.h"

namespace quorvane::config {

std::optional<DistillFormat> parse_distill_format(std::string_view word) {
  if (word == "md") return DistillFormat::Md;
  if (word == "json") return DistillFormat::Json;
  if (word == "both") return DistillFormat::Both;
  return std::nullopt;
}

ReadResult<DistillConfig> DistillConfig::deserialize(const toml::Value& v) {
  using D = DistillConfig;
  static const RecordDecl<D> decl = RecordDecl<D>("DistillConfig")
                                        .key("output_dir", &D::output_dir, read::text)
                                        .key("post_process_cmd", &D::post_process_cmd, read::text)
                                        .key("format", &D::format, read::text)
                                        .key("include_stale", &D::include_stale, read::boolean);
  return decl.read(v);
}

std::optional<std::string> DistillConfig::validate() const {
  // An absent format passes. A present one must match md, json or both exactly, so "MD" or
  // "markdown" fails with the word quoted back in the message.
  if (format && !parse_distill_format(*format)) {
    return "proxy.distill.format must be 'md', 'json', or 'both', got '" + *format + "'";
  }
  return std::nullopt;
}

}  // namespace quorvane::config
