// HTTP/1.1 with keep-alive through Boost.Beast's parser and serializer, with the framing checks
// of RFC 9112 that the parser leaves to the server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/http_sessions.h"
#include "engine/send_progress.h"

namespace quorvane::engine {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using server::status::Answer;
using Parser = http::request_parser<http::string_body>;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A response body that is an answer's own text or a body shared with other requests, written
// from where it lies without a copy.
struct AnswerBody {
  using value_type = Answer;

  static std::uint64_t size(const value_type& a) { return a.text().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& a) : text_(a.text()) {}
    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      return {{const_buffers_type(text_.data(), text_.size()), false}};
    }

   private:
    std::string_view text_;
  };
};
using Response = http::response<AnswerBody>;

Response to_response(Answer a, unsigned version, bool head, bool keep_alive, bool busy = false) {
  Response res{static_cast<http::status>(a.status), version};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (!a.allow.empty()) res.set(http::field::allow, a.allow);
  if (busy) res.set(http::field::retry_after, "1");
  res.keep_alive(keep_alive);
  // HEAD carries GET's length and no body.
  res.content_length(a.text().size());
  if (!head) res.body() = std::move(a);
  return res;
}

// An answer for a request the parser refused (too large, malformed); the connection then closes.
Answer refusal(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return Answer::text("request body too large\n", 413);
  if (ec == http::error::header_limit) return Answer::text("request header fields too large\n", 431);
  return Answer::text("bad request\n", 400);
}

// What RFC 9112 asks a server to refuse that the parser lets through: a request whose body
// length is unknown because its transfer coding does not end in chunked (read as bodiless, its
// body would be taken for the next request), and a missing or repeated Host.
std::optional<Answer> framing_fault(const Parser& parser) {
  const auto& req = parser.get();
  if (req.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return Answer::text("bad request: transfer coding must end in chunked\n", 400);
  }
  const auto hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    return Answer::text("bad request: exactly one Host header is required\n", 400);
  }
  return std::nullopt;
}

// The target as the router reads it: the absolute form a proxy sends ("http://host/path?q")
// routes by its path and query.
std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::string(target);
  const auto scheme = target.substr(0, sep);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::string(target);
  const auto rest = target.substr(sep + 3);
  const auto at = rest.find_first_of("/?#");
  if (at == std::string_view::npos || rest[at] == '#') return "/";
  if (rest[at] == '?') return "/" + std::string(rest.substr(at));
  return std::string(rest.substr(at));
}

// Returns what an answer held of the server's budget, and of its client address's share, once
// it has been written.
class Held {
 public:
  Held(ServerContext& ctx, const boost::asio::ip::address& peer, std::size_t bytes, std::size_t address_bytes)
      : ctx_(ctx), peer_(peer), bytes_(bytes), address_bytes_(address_bytes) {}
  ~Held() {
    ctx_.answers.give_back(bytes_);
    ctx_.addresses.let_go(peer_, address_bytes_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  ServerContext& ctx_;
  boost::asio::ip::address peer_;
  std::size_t bytes_, address_bytes_;
};

// A shared walk's answer for this request; what throws on the way is a 500, so that the wait
// always ends with an answer. Should the runtime drop this wait without resuming it (it could not
// queue the wake-up), the watch on `socket` is ended too, and the connection with it, rather than
// left to wait for an answer that cannot come.
boost::asio::awaitable<Answer> walk_answer(std::shared_ptr<server::status::SharedWalk> walk,
                                           const server::AppState& state,
                                           std::shared_ptr<server::status::BodyBudget> budget,
                                           boost::asio::ip::tcp::socket& socket) {
  struct EndsWatchUnlessAnswered {
    boost::asio::ip::tcp::socket& socket;
    bool answered = false;
    ~EndsWatchUnlessAnswered() {
      boost::system::error_code ignored;
      if (!answered) socket.cancel(ignored);
    }
  } guard{socket};
  Answer answer;
  try {
    answer = co_await walk->answer(state, std::move(budget));
  } catch (const std::exception& e) {
    answer = Answer::text(e.what(), 500);
  }
  guard.answered = true;
  co_return answer;
}

// Watches the connection of a request that waits for a shared walk, and ends only when the
// client is gone for good: the connection reset or failed. Its wait then ends with it, so that a
// walk not yet begun costs nothing for it, as a reset stream does over HTTP/2. A client that only
// closes its sending side still waits for its answer (HTTP/1.1 lets a client send its request,
// then its FIN, and read), and so does one whose next request arrives (kept in the buffer for
// it); the watch then just waits to be cancelled.
boost::asio::awaitable<void> until_gone(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  // A read of its own, not the stream's: the stream's expiry is for the request's head.
  auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), kTuple);
  if (!ec) buffer.commit(n);
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return;  // the answer came first
  if (ec && ec != boost::asio::error::eof) co_return;
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer never(ex, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(kTuple);
  // Reached only once the answer came first: the race is already decided.
}

}  // namespace

boost::asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         std::shared_ptr<ServerContext> ctx,
                                         std::chrono::steady_clock::time_point head_deadline) {
  auto token = ctx->shutdown;
  const auto& limits = ctx->limits;
  auto deadline = head_deadline;
  const auto sends = SendProgress::make(co_await boost::asio::this_coro::executor, stream.socket().native_handle(),
                                        limits.idle, limits.drain_floor, limits.drain_window);
  boost::system::error_code no_peer;
  const auto peer = stream.socket().remote_endpoint(no_peer).address();
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        // Between requests the connection may stay silent for the idle time; the next
        // request's head is then due within the head time of its first byte.
        stream.expires_after(limits.idle);
        auto wait = stream.async_read_some(buffer.prepare(4096), kTuple);
        auto got = co_await rt::until_cancelled(token, std::move(wait));
        if (!got || std::get<0>(*got)) break;
        buffer.commit(std::get<1>(*got));
      }
      deadline = std::chrono::steady_clock::now() + limits.head;
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(server::Router::kBodyLimit);
    stream.expires_at(deadline);
    auto read_head = http::async_read_header(stream, buffer, parser, kTuple);
    auto got = co_await rt::until_cancelled(token, std::move(read_head));
    if (!got) break;  // shutting down
    auto ec = std::get<0>(*got);
    std::optional<Answer> fault;
    if (!ec) {
      fault = framing_fault(parser);
      if (!fault) {
        auto read_body = http::async_read(stream, buffer, parser, kTuple);
        got = co_await rt::until_cancelled(token, std::move(read_body));
        if (!got) break;
        ec = std::get<0>(*got);
      }
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::eof) break;
    Response res;
    bool keep_alive = false;
    // Made at the take, so that the bytes go back however this answer ends.
    std::optional<Held> hold;
    if (ec) {
      // A failed or closed socket leaves nobody to answer; the parser's refusals get an answer.
      if (ec.category() != make_error_code(http::error::body_limit).category() ||
          ec == http::error::partial_message) {
        break;
      }
      res = to_response(refusal(ec), 11, false, false);
    } else if (fault) {
      res = to_response(std::move(*fault), 11, false, false);
    } else {
      const auto& req = parser.get();
      keep_alive = req.keep_alive() && !token.is_cancelled();
      const bool head = req.method() == http::verb::head;
      const auto target = origin_form(req.target());
      auto routed = ctx->router.route(ctx->state, req.method_string(), target);
      if (routed.walk) {
        using namespace boost::asio::experimental::awaitable_operators;
        const std::shared_ptr<server::status::BodyBudget> budget(ctx, &ctx->answers);
        // Named, not built inside the co_await (GCC 12 destroys such temporaries twice).
        auto walked = walk_answer(std::move(routed.walk), ctx->state, budget, stream.socket());
        auto gone = until_gone(stream, buffer);
        auto got = co_await (std::move(walked) || std::move(gone));
        if (got.index() == 1) break;  // nobody left to answer
        routed.answer = std::move(std::get<0>(got));
      }
      auto answer = std::move(routed.answer);
      const auto bytes = head ? 0 : answer.own_bytes();
      // A shared body counts in the total once, and in the share of each address it is sent to.
      std::optional<std::size_t> mine;
      const bool busy = answer.over_budget || !(mine = ctx->addresses.try_hold(peer, head ? 0 : answer.text().size())) ||
                        !ctx->answers.try_take(bytes, 0);
      if (busy) {
        // Slow readers hold the server's whole budget for answers, or this client its share:
        // this one is not kept.
        if (mine) ctx->addresses.let_go(peer, *mine);
        answer = Answer::text("server busy\n", 503);
      } else {
        hold.emplace(*ctx, peer, bytes, *mine);
      }
      try {
        res = to_response(std::move(answer), req.version(), head, keep_alive, busy);
      } catch (const std::length_error&) {
        // Beast refuses a header value beyond its field size (std::length_error, from
        // basic_fields): the client is told, and the connection, which has lost nothing, goes on.
        hold.reset();
        res = to_response(Answer::text("answer could not be built\n", 500), req.version(), head, keep_alive);
      }
    }
    // The idle time bounds a write that makes no progress, not the whole answer: a client that
    // reads a large answer slowly but steadily gets all of it, unless it reads below the floor
    // (counted from this answer on). The writes go to the socket itself, past the stream's own
    // timer, which would end them at the idle time however the client reads.
    http::serializer<false, AnswerBody> writer{res};
    boost::system::error_code wec;
    sends->holding(true);
    while (!wec && !writer.is_done()) {
      auto [ec, n] = co_await sends->write(
          [&](auto completion) { return http::async_write_some(stream.socket(), writer, std::move(completion)); });
      (void)n;
      wec = ec;
    }
    sends->holding(false);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quorvane::engine
