#pragma once
// One accepted connection served in either protocol; the bytes already read while telling the
// protocols apart are handed over, with the time by which the first request's head is due. An
// HTTP/2 connection is handed its place in the server's limits too, which it keeps until nothing
// of it is left (its alarms, its waits for walks), whenever its serving ends.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "engine/dashboard_server.h"

namespace quorvane::engine {

boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         std::shared_ptr<ServerContext> ctx,
                                         std::chrono::steady_clock::time_point head_deadline);
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         std::shared_ptr<ServerContext> ctx,
                                         std::chrono::steady_clock::time_point head_deadline,
                                         std::shared_ptr<void> place);

}  // namespace quorvane::engine
