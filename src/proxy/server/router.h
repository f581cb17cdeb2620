#pragma once
// The observability router: the route table (exact paths, one path parameter, one trailing
// wildcard), GET and HEAD on every route, 404 with an empty body elsewhere, 405 with an Allow
// header for other methods, 400 for a parameter that does not decode to UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/server/app_state.h"
#include "proxy/server/status/answer.h"

namespace quorvane::server {

// What a handler gets of the request besides the state.
struct RouteRequest {
  std::string_view path;  // without the query
  std::string id;         // the decoded {id} segment, when the route has one
};

using RouteHandler = status::Answer (*)(const AppState&, const RouteRequest&);

struct Route {
  std::string_view pattern;  // "/stats", "/contexts/{id}/stats", "/dashboard/{*path}"
  RouteHandler handler;
};

class Router {
 public:
  // Request bodies beyond this are refused by the server before a handler runs.
  static constexpr std::size_t kBodyLimit = 262144;

  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

  // The answer to one request; HEAD answers with GET's headers, the server drops the body.
  // Never throws: an answer that cannot be produced is a 500 with the reason as text.
  status::Answer handle(const AppState& state, std::string_view method, std::string_view target) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The 22 observability routes in registration order.
Router build_router();

// Percent-decodes one path segment; malformed escapes stay as written.
std::string percent_decode(std::string_view segment);

}  // namespace quorvane::server
