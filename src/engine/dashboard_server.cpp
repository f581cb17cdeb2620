#include "engine/dashboard_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "common/runtime/runtime.h"

namespace quorvane::engine {
namespace {

using boost::asio::ip::tcp;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

boost::asio::awaitable<void> serve_connection(tcp::socket socket) {
  boost::asio::streambuf head(262144);
  auto [ec, n] = co_await boost::asio::async_read_until(socket, head, "\r\n\r\n", kTuple);
  if (ec) co_return;
  const std::string body = R"({"error":"not found"})";
  const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await boost::asio::async_write(socket, boost::asio::buffer(reply), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    if (auto rt = rt::RuntimeHandle::current()) rt->spawn(serve_connection(std::move(socket)));
  }
}

}  // namespace

boost::asio::awaitable<void> serve_dashboard(tcp::acceptor acceptor, server::AppState state,
                                             rt::CancellationToken shutdown) {
  (void)state;
  co_await rt::until_cancelled(shutdown, accept_loop(acceptor));
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace quorvane::engine
