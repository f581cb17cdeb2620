#pragma once
// UpstreamAdapter: how the query engine reaches one search backend, plus the routines every
// adapter shares for reading answer bodies under a time limit and mapping HTTP failures.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/result.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_request.h"
#include "proxy/records.h"

namespace quorvane::proxy {

struct AdapterDescription {
  std::string kind;  // "generic", "elasticsearch", "meilisearch", "qdrant", "milvus", "pinecone"
  std::map<std::string, std::string> details;
  friend bool operator==(const AdapterDescription&, const AdapterDescription&) = default;
};

using SearchOutcome = Result<QueryResponse, ProxyError>;

// One backend. Shared by the pool member and every task using it; safe for concurrent use.
// The request passed to an operation must outlive the awaiting of its result.
class UpstreamAdapter {
 public:
  virtual ~UpstreamAdapter() = default;

  virtual boost::asio::awaitable<SearchOutcome> search(const ProxyRequest& request) = 0;
  virtual boost::asio::awaitable<Result<bool, ProxyError>> health_check() = 0;
  // For display: never carries URL user-info.
  virtual std::string_view base_url() const = 0;
  virtual std::chrono::seconds timeout() const = 0;
  virtual AdapterDescription describe() const = 0;
  virtual QueryMode query_mode() const = 0;
  virtual void set_query_mode(QueryMode mode) = 0;
  virtual boost::asio::awaitable<SearchOutcome> search_vector(const ProxyRequest& request,
                                                              std::vector<float> vector) = 0;
  virtual boost::asio::awaitable<Result<QueryMode, ProxyError>> detect_query_mode() = 0;
  // The HTTP client the adapter sends through, when it has one.
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
};

namespace upstream {

// Error bodies are read for at most this long.
inline constexpr std::chrono::seconds kErrorBodyLimit{5};

// Wall clock in whole Unix milliseconds; 0 before 1970.
std::uint64_t now_ms(const Clock& clock);
std::uint64_t now_ms();

// Whole milliseconds from `start` to now; 0 when the clock went backwards.
std::uint64_t elapsed_ms(const Clock& clock, SteadyTime start);

// The steady-clock deadline `limit` after `now`; 30 years of 365 days after it when the
// addition would overflow.
SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds limit);

// The whole body as received. Network with the client's text when the body cannot be read;
// Timeout when `limit` (counted from now) passes first. A body that ends as the limit passes
// counts as ended.
boost::asio::awaitable<Result<Body, ProxyError>> read_body_bytes(HttpResponse& response,
                                                                  std::chrono::nanoseconds limit);

// The whole body as lossy UTF-8 text. Network with the client's text when the body cannot
// be read; Timeout when `limit` (counted from now) passes first. A body that completes as
// the limit passes counts as read.
boost::asio::awaitable<Result<Body, ProxyError>> read_body_text(HttpResponse& response,
                                                                 std::chrono::nanoseconds limit);

// The whole body decoded by `decode` (string_view -> Result<T, E> where E has `message`).
// Timeout when the limit passes; Parse with the client's or decoder's text otherwise. The
// decoder sees the bytes as received: a JSON body that is not valid UTF-8 is not valid JSON.
template <class T, class Decode>
boost::asio::awaitable<Result<T, ProxyError>> read_body_json(HttpResponse& response, std::chrono::nanoseconds limit,
                                                             Decode decode) {
  auto text = co_await read_body_bytes(response, limit);
  if (!text) {
    if (text.error().kind() == ProxyError::Kind::Timeout) co_return err(std::move(text).error());
    co_return err(ProxyError::parse(text.error().text()));
  }
  auto decoded = decode(std::string_view(*text));
  if (!decoded) co_return err(ProxyError::parse(decoded.error().message));
  co_return std::move(*decoded);
}

// A failed send: Timeout when the client's own time limit passed, else Network.
ProxyError send_error(const HttpError& e);

// An answer outside 200..299: Upstream with its status and body text (read for at most
// kErrorBodyLimit; empty when that fails), cut to a few KiB.
boost::asio::awaitable<ProxyError> status_error(HttpResponse& response);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The search_vector of adapters without vector search: fails at once, sends nothing.
boost::asio::awaitable<SearchOutcome> unsupported_vector_search();

// `url` without trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace upstream
}  // namespace quorvane::proxy
