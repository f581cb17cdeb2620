#pragma once
// The web dashboard: three files compiled into the module (index.html, app.js, style.css) and
// the handler of /dashboard and /dashboard/{*path}, which answers every path under it.
#include <cstddef>
#include <optional>
#include <string_view>

#include "proxy/server/status/answer.h"

namespace quorvane::server::web_ui {

struct DashboardAsset {
  std::string_view name;       // relative to the dashboard folder
  std::string_view mime_type;  // sent as content-type
  std::string_view bytes;
};

// The embedded files sorted by name (generated at build time from dashboard/).
extern const DashboardAsset kDashboardAssets[];
extern const std::size_t kDashboardAssetCount;

// "dashboard/<name>", backslashes read as slashes; nothing for any other key.
std::optional<DashboardAsset> find_asset(std::string_view key);

// 200 with the asset's type and bytes, nothing else.
server::status::Answer asset_response(const DashboardAsset& asset);

// The request path's file when embedded, else "<path>.html", else the index page; never fails
// and never reads the disk.
server::status::Answer serve_dashboard(std::string_view path);

}  // namespace quorvane::server::web_ui
