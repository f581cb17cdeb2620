#pragma once
// The client configuration file (table `proxy` with `listen`, `http_listen`, `api_key`),
// the home-directory lookup and the HTTP endpoint derived from a gRPC URL.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::sdk::config {

struct ProxySection {
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;
  std::optional<std::string> api_key;
};

// nullopt when the file is missing, unreadable, not UTF-8, not TOML, or wrongly typed.
std::optional<ProxySection> read_proxy_section(const std::filesystem::path& path);

// "http://127.0.0.1:{port + 1}" from the port after the URL's last colon (saturating at
// 65535), or "http://127.0.0.1:10000" when there is no usable port.
std::string derive_http_url(std::string_view grpc_url);

// HOME when set and not empty, else the user database's entry for the real user, else ".".
std::filesystem::path home_directory();

}  // namespace quorvane::sdk::config
