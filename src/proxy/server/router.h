#pragma once
// The observability router: the route table (exact paths, one path parameter, one trailing
// wildcard), GET and HEAD on every route, 404 with an empty body elsewhere, 405 with an Allow
// header for other methods, 400 for a parameter that does not decode to UTF-8.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/server/app_state.h"
#include "proxy/server/status/answer.h"
#include "proxy/server/status/shared_walk.h"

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
  // Set for a route whose answer is a walk over the whole cache: the server's requests share
  // its walks (handle() still calls the handler, for one call alone).
  status::WalkFn walk = nullptr;
};

// Where a request's answer comes from: made at once, or a shared walk's.
struct AnswerOrWalk {
  status::Answer answer;
  std::shared_ptr<status::SharedWalk> walk;  // when set, the answer is this walk's
};

class Router {
 public:
  // Request bodies beyond this are refused by the server before a handler runs.
  static constexpr std::size_t kBodyLimit = 262144;

  explicit Router(std::vector<Route> routes);

  // The answer to one request; HEAD answers with GET's headers, the server drops the body.
  // Never throws: an answer that cannot be produced is a 500 with the reason as text.
  status::Answer handle(const AppState& state, std::string_view method, std::string_view target) const;

  // As handle(), but a walk route's answer is left to its shared walk.
  AnswerOrWalk route(const AppState& state, std::string_view method, std::string_view target) const;

  // The server's way to answer: route(), and for a walk route the answer of a walk begun after
  // this call, shared with the other requests waiting for it and counted against `budget`.
  // `method` and `target` are read before the first suspension.
  boost::asio::awaitable<status::Answer> serve(const AppState& state, std::string_view method,
                                               std::string_view target,
                                               std::shared_ptr<status::BodyBudget> budget) const;

  const std::vector<Route>& routes() const { return routes_; }
  // The shared walks of the route with this pattern; null when it is no walk route.
  std::shared_ptr<status::SharedWalk> walk_of(std::string_view pattern) const;

 private:
  // route(), also telling which route matched (left as it is when none did).
  AnswerOrWalk route_to(const AppState& state, std::string_view method, std::string_view target,
                        std::size_t& matched) const;

  std::vector<Route> routes_;
  std::vector<std::shared_ptr<status::SharedWalk>> walks_;  // one for each route, null for most
};

// The 22 observability routes in registration order.
Router build_router();

// Percent-decodes one path segment; malformed escapes stay as written.
std::string percent_decode(std::string_view segment);

}  // namespace quorvane::server
