#pragma once
// HttpClient: an asynchronous HTTP/1.1 and HTTP/2 (over TLS, by ALPN) client on libcurl's
// multi-socket interface, driven by the runtime that makes its first request. One client is
// one connection pool; it is safe to share between tasks and threads.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/body.h"
#include "common/result.h"

namespace quorvane {

using HttpHeader = std::pair<std::string, std::string>;

struct HttpError {
  enum class Kind : std::uint8_t {
    Build,         // the client or the request could not be set up
    Timeout,       // the client's total time limit for the request passed
    Connect,       // name resolution, connecting, TLS
    Transport,     // anything else on the wire: resets, protocol errors
    BodyTooLarge,  // the response body passed the client's limit
  };
  Kind kind = Kind::Transport;
  std::string message;  // never carries URL user-info

  bool is_timeout() const { return kind == Kind::Timeout; }
  const std::string& to_string() const { return message; }
};

struct HttpClientOptions {
  // Total time for one request, from sending to the last body byte; zero for none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::seconds idle_timeout{90};   // idle pooled connections are not reused after this
  std::size_t max_idle_connections = 32;   // kept in the pool
  bool tcp_nodelay = true;
  std::optional<std::chrono::seconds> tcp_keepalive{std::chrono::seconds(60)};
  std::vector<HttpHeader> default_headers;  // sent with every request
  std::size_t max_body_bytes = 64u << 20;   // larger bodies fail with BodyTooLarge
  // A PEM file of the authorities whose certificates https servers are checked against, in place
  // of the system's; empty for the system's.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

namespace detail {
class HttpMulti;
struct HttpTransfer;
}  // namespace detail

// The answer to one request once its status line and headers arrived; the body follows.
// Dropping a response before its body is complete abandons the exchange.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // Header names in lower case, in the order received.
  const std::vector<HttpHeader>& headers() const;
  std::optional<std::string> header(std::string_view lower_name) const;

  // The whole body as bytes, handed over once (moved out, no copy): a second read of the same
  // response is an error. Cancelling the wait leaves the exchange running; dropping the
  // response ends it. A large body is in pages of its own (see body.h).
  boost::asio::awaitable<Result<Body, HttpError>> bytes();
  // The whole body as text, invalid UTF-8 replaced by U+FFFD.
  boost::asio::awaitable<Result<Body, HttpError>> text();
  // The body if it is complete already (taken, as bytes() takes it).
  std::optional<Result<Body, HttpError>> try_bytes();
  // Waits until the exchange ended, with its body or a failure, and takes nothing: what races
  // the body against something else waits here and takes the body with try_bytes() afterwards,
  // so a side that lost the race never holds the body. Cancelling the wait leaves the exchange
  // running.
  boost::asio::awaitable<void> ended();

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<detail::HttpMulti> m, std::shared_ptr<detail::HttpTransfer> t);
  std::shared_ptr<detail::HttpMulti> multi_;
  std::shared_ptr<detail::HttpTransfer> t_;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the status line and headers. Cancelling the wait
  // abandons the exchange.
  boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

  // The requests bound for this client that wait elsewhere for now (for a connection slot of
  // the member it serves). A connection freed while some wait is about to be taken again, so up
  // to that many freed connections are not counted against max_idle_connections. Set before the
  // first request; `waiting` is called from the client's own strand.
  void count_waiting(std::function<std::size_t()> waiting);

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<detail::HttpMulti> multi_;
};

// `url` with any user-info ("user:password@") removed; for messages and status output.
std::string redact_url(std::string_view url);

}  // namespace quorvane
