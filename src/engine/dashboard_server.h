#pragma once
// The task that serves the observability listener until the engine's shutdown token is
// cancelled, then stops accepting (and closes its socket) so new clients are refused.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/runtime/cancellation_token.h"
#include "proxy/server/app_state.h"

namespace quorvane::engine {

// Each connection is served on its own task. Until the observability routes exist every
// request is answered 404 with a JSON error object.
boost::asio::awaitable<void> serve_dashboard(boost::asio::ip::tcp::acceptor acceptor, server::AppState state,
                                             rt::CancellationToken shutdown);

}  // namespace quorvane::engine
