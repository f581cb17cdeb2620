/*
 * Fills SdkConfig either from explicit arguments or from up to two TOML files. Whenever no HTTP
 * URL is given, it is derived from the gRPC URL.
 */
#include "sdk/client/sdk_config.h"

#include "sdk/client/config_file.h"

namespace quorvane::sdk {

SdkConfig SdkConfig::create(std::string grpc_url, std::optional<std::string> api_key) {
  SdkConfig c;
  // derive_http_url must read grpc_url before the next line moves from it, so these two lines
  // cannot swap.
  c.http_url = config::derive_http_url(grpc_url);
  c.grpc_url = std::move(grpc_url);
  c.api_key = std::move(api_key);
  return c;
}

SdkConfig SdkConfig::from_files() {
  const std::filesystem::path relative = std::filesystem::path(".quorvane") / "quorvane.toml";
  const auto home = config::read_proxy_section(config::home_directory() / relative);
  const auto local = config::read_proxy_section(relative);
  auto pick = [&](std::optional<std::string> config::ProxySection::*key) -> std::optional<std::string> {
    // The working directory's file wins key by key. For example, a local listen plus only a home
    // api_key gives the local listen and the home key.
    if (local && *local.*key) return *local.*key;
    if (home && *home.*key) return *home.*key;
    return std::nullopt;
  };
  SdkConfig c;
  c.grpc_url = pick(&config::ProxySection::listen).value_or("http://127.0.0.1:9999");
  auto http = pick(&config::ProxySection::http_listen);
  c.http_url = http ? std::move(*http) : config::derive_http_url(c.grpc_url);
  c.api_key = pick(&config::ProxySection::api_key);
  return c;
}

}  // namespace quorvane::sdk
