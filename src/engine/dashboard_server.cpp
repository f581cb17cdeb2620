#include "engine/dashboard_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <string_view>

#include "common/runtime/runtime.h"
#include "engine/http_sessions.h"

namespace quorvane::engine {
namespace {

using boost::asio::ip::tcp;
namespace beast = boost::beast;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Releases the connection's place in the limits however the task ends.
class OpenSlot {
 public:
  OpenSlot(std::shared_ptr<ServerContext> ctx, boost::asio::ip::address peer) : ctx_(std::move(ctx)), peer_(peer) {}
  ~OpenSlot() {
    ctx_->addresses.close(peer_);
    ctx_->open.fetch_sub(1, std::memory_order_relaxed);
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

 private:
  std::shared_ptr<ServerContext> ctx_;
  boost::asio::ip::address peer_;
};

// True when the bytes read so far can still be, or are, the HTTP/2 preface.
bool preface_prefix(const beast::flat_buffer& b) {
  const std::string_view got(static_cast<const char*>(b.data().data()), b.size());
  const auto n = std::min(got.size(), kH2Preface.size());
  return got.substr(0, n) == kH2Preface.substr(0, n);
}

// The slot is held, and released, by this task, or over HTTP/2 by the connection's serving,
// which hands it on to whatever of the connection outlives the task: it lives as long as the
// connection.
boost::asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx,
                                              std::unique_ptr<OpenSlot> slot) {
  // Trickling bytes does not move this: the first request's head is due by then.
  const auto head_deadline = std::chrono::steady_clock::now() + ctx->limits.head;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(ctx->limits.header_bytes + server::Router::kBodyLimit);
  // Read until the first bytes tell the protocols apart: HTTP/1.1 request lines never start
  // like the HTTP/2 preface.
  while (buffer.size() < kH2Preface.size() && preface_prefix(buffer)) {
    stream.expires_at(head_deadline);
    auto token = ctx->shutdown;
    auto read = stream.async_read_some(buffer.prepare(4096), kTuple);
    auto got = co_await rt::until_cancelled(token, std::move(read));
    if (!got || std::get<0>(*got)) co_return;
    buffer.commit(std::get<1>(*got));
  }
  if (preface_prefix(buffer)) {
    co_await serve_http2(stream, buffer, ctx, head_deadline, std::shared_ptr<OpenSlot>(std::move(slot)));
  } else {
    co_await serve_http1(stream, buffer, ctx, head_deadline);
  }
}

boost::asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerContext> ctx) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == boost::asio::error::invalid_argument || ec == boost::asio::error::bad_descriptor) co_return;
      continue;  // a client that went away before being accepted, or a transient shortage
    }
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored).address();
    if (ctx->open.fetch_add(1, std::memory_order_relaxed) >= ctx->limits.connections) {
      ctx->open.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ignored);
      continue;
    }
    if (!ctx->addresses.try_open(peer)) {
      // This client already has its share of the places; the others stay free for the rest.
      ctx->open.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ignored);
      continue;
    }
    auto slot = std::make_unique<OpenSlot>(ctx, peer);
    auto rt = rt::RuntimeHandle::current();
    if (!rt) co_return;
    rt->spawn(serve_connection(std::move(socket), ctx, std::move(slot)));
  }
}

// The socket the server accepts on, closed when the server ends or its task is dropped: by the
// acceptor, or, when its descriptor was handed over with a ForkClosedFd, through that.
class ListeningSocket {
 public:
  ListeningSocket(tcp::acceptor acceptor, std::optional<ForkClosedFd> fd)
      : acceptor_(std::move(acceptor)), fd_(std::move(fd)) {}
  ListeningSocket(ListeningSocket&&) = default;
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket() { close(); }

  tcp::acceptor& acceptor() { return acceptor_; }
  void close() {
    boost::system::error_code ignored;
    if (!fd_) {
      acceptor_.close(ignored);
      return;
    }
    if (acceptor_.is_open()) (void)acceptor_.release(ignored);
    fd_->close();
  }

 private:
  tcp::acceptor acceptor_;
  std::optional<ForkClosedFd> fd_;
};

boost::asio::awaitable<void> serve(ListeningSocket socket, std::shared_ptr<ServerContext> ctx) {
  auto token = ctx->shutdown;
  auto loop = accept_loop(socket.acceptor(), ctx);
  co_await rt::until_cancelled(token, std::move(loop));
  // Connections already accepted finish on their own tasks; they see the token and close once
  // their current request is answered.
  socket.close();
}

}  // namespace

boost::asio::awaitable<void> run_dashboard_server(tcp::acceptor acceptor, std::shared_ptr<ServerContext> ctx) {
  return serve(ListeningSocket(std::move(acceptor), std::nullopt), std::move(ctx));
}

boost::asio::awaitable<void> run_dashboard_server(tcp::acceptor acceptor, ForkClosedFd fd,
                                                  std::shared_ptr<ServerContext> ctx) {
  return serve(ListeningSocket(std::move(acceptor), std::move(fd)), std::move(ctx));
}

}  // namespace quorvane::engine
