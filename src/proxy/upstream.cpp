#include "proxy/upstream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/sleep.h"
#include "common/unicode.h"

namespace quorvane::proxy::upstream {

std::uint64_t now_ms(const Clock& clock) {
  auto ms = clock.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return now_ms(*system_clock()); }

std::uint64_t elapsed_ms(const Clock& clock, SteadyTime start) {
  auto d = clock.now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return now;
  const auto room = std::chrono::duration<double>(SteadyTime::max() - now);
  if (std::chrono::duration<double>(limit) < room) {
    return now + std::chrono::duration_cast<SteadyTime::duration>(limit);
  }
  const auto thirty_years = std::chrono::seconds(946'080'000);
  if (std::chrono::duration<double>(thirty_years) < room) return now + thirty_years;
  return SteadyTime::max();
}

boost::asio::awaitable<Result<Body, ProxyError>> read_body_bytes(HttpResponse& response,
                                                                  std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A small body usually ends with its headers: no timer and no race for one already here.
  if (auto ready = response.try_bytes()) {
    if (!*ready) co_return err(ProxyError::network(ready->error().message));
    co_return std::move(**ready);
  }
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), limit);
  // The race only waits; the body is taken once, after it, whichever side won: a body that
  // ended as the limit passed still counts, whichever way it ended. Named operands: GCC 12
  // destroys temporaries that a co_await expression hands to a coroutine twice.
  auto ended = response.ended();
  auto timer = rt::sleep_until(deadline);
  co_await (std::move(ended) || std::move(timer));
  if (auto ready = response.try_bytes()) {
    if (!*ready) co_return err(ProxyError::network(ready->error().message));
    co_return std::move(**ready);
  }
  co_return err(ProxyError::timeout());
}

boost::asio::awaitable<Result<Body, ProxyError>> read_body_text(HttpResponse& response,
                                                                 std::chrono::nanoseconds limit) {
  auto bytes = co_await read_body_bytes(response, limit);
  if (!bytes) co_return err(std::move(bytes).error());
  co_return unicode::to_utf8_lossy(std::move(*bytes));
}

ProxyError send_error(const HttpError& e) {
  if (e.is_timeout()) return ProxyError::timeout();
  return ProxyError::network(e.message);
}

boost::asio::awaitable<ProxyError> status_error(HttpResponse& response) {
  auto text = co_await read_body_text(response, kErrorBodyLimit);
  co_return ProxyError::upstream(response.status(), text ? std::string_view(*text) : std::string_view());
}

boost::asio::awaitable<SearchOutcome> unsupported_vector_search() {
  co_return err(ProxyError::query_type_not_supported("Vector queries not implemented for this adapter"));
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quorvane::proxy::upstream
