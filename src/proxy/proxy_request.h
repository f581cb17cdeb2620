#pragma once
// ProxyRequest: one query as the query road receives it, and as adapters read its query fields.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::proxy {

struct ProxyRequest {
  std::optional<std::uint64_t> top_k;  // at most 1000; checked by the road
  std::string query;
  std::optional<std::string> upstream_id;    // pinned member name, forwarded by the own protocol
  std::optional<std::string> upstream_type;  // preferred kind of upstream, forwarded likewise
  std::optional<std::uint8_t> priority;
  std::string context;
  std::string request_id;
  std::string source;

  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
};

}  // namespace quorvane::proxy
