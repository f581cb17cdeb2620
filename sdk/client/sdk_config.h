#pragma once
// SdkConfig: a client's resolved settings (endpoints, API key, time limit), either for a
// named endpoint or from the client configuration files `.quorvane/quorvane.toml`.
#include <chrono>
#include <optional>
#include <string>

namespace quorvane::sdk {

struct SdkConfig {
  std::string grpc_url;                // handed to the transport unchanged
  std::string http_url;                // carried for callers; no call uses it
  std::optional<std::string> api_key;  // a secret: never part of any message
  std::chrono::milliseconds timeout{30000};

  // Settings for a named endpoint; reads no file and no environment.
  static SdkConfig create(std::string grpc_url, std::optional<std::string> api_key);
  // Settings from the home directory's file, then the working directory's, key by key,
  // with the loopback defaults for whatever neither gives. Never fails.
  static SdkConfig from_files();
};

}  // namespace quorvane::sdk
