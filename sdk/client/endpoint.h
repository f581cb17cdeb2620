#pragma once
// Turns a client's gRPC URL into the transport's target: http:// (plain HTTP/2) or https://
// (TLS) with host and optional port; a bare "host:port" is taken as plain.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane::sdk {

struct Endpoint {
  bool tls = false;
  std::string host;    // IPv6 literals keep their brackets
  std::uint16_t port = 0;
  std::string target;  // the transport's target text, "dns:///host:port"
};

// The error is the one-line description used in "invalid endpoint: {}".
Result<Endpoint, std::string> parse_endpoint(std::string_view url);

}  // namespace quorvane::sdk
