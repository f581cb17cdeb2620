/*
 * Renders a loading error as the fixed prefix for its kind followed by the detail text.
 */
#include "config/core_error.h"

namespace quorvane::config {

std::string CoreError::text() const {
  std::string out;
  switch (kind) {
    case Kind::Io: out = "IO error: "; break;
    case Kind::TomlParse: out = "TOML parse error: "; break;
    case Kind::ConfigValidation: out = "Config validation error: "; break;
  }
  out += detail;
  return out;
}

}  // namespace quorvane::config
