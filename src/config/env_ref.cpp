#include "config/env_ref.h"

#include <cstdlib>

#include "common/unicode.h"

namespace quorvane::config {

std::optional<std::string> resolve_env_ref(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("${") || !text.ends_with("}")) return std::string(text);
  const std::string name(text.substr(2, text.size() - 3));
  // Such names cannot be set; asking for them could match a different variable.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string out(value);
  if (unicode::to_utf8_lossy(out) != out) return std::nullopt;  // not UTF-8
  return out;
}

}  // namespace quorvane::config
