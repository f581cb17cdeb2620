#include "config/projection.h"

namespace quorvane::config {

std::optional<std::string> validate_named_contexts(const ConfigFile&) { return std::nullopt; }

ProxyConfig project_to_proxy(const ConfigFile& file) {
  ProxyConfig out = file.proxy;
  out.promote_legacy_upstream();
  return out;
}

}  // namespace quorvane::config
