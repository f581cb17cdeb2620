/*
 * Implements the exchange all backend adapters share. send() builds each HTTP request from the
 * trimmed base URL plus a path, and maps send failures to errors. post_search, health_by_status
 * and health_by_field build on send(), status_error and read_answer. A search answer goes through
 * decode_hits and the backend's converter, and an empty-text Parse error from it becomes
 * shape_error naming the URL. The text-only and vector-only subclasses refuse the other query kind
 * and answer the mode probe without any request.
 */
#include "proxy/upstream_backend.h"

namespace quorvane::proxy {

namespace upstream {

// A body with_json cannot handle gives up its own message for the bad_shape marker, so the caller
// later names the URL instead of a JSON reader's text.
HitsOutcome decode_hits(std::string_view body, HitsConverter convert) {
  auto hits = with_json<HitsOutcome>(body, convert);
  if (!hits) return err(bad_shape());
  return std::move(*hits);
}

}  // namespace upstream

namespace {
// Shorter keys are not looked for: masking them would garble ordinary words of the text.
constexpr std::size_t kMinMaskedKey = 8;
}  // namespace

// Two forms of the URL are kept: base_url_ is trimmed for building request URLs, and display_url_
// is the configured URL passed through redact_url for showing. The client, clock and secret are
// moved out of `c`.
BackendAdapter::BackendAdapter(BackendConnection c)
    : base_url_(upstream::trim_trailing_slashes(c.base_url)),
      display_url_(redact_url(c.base_url)),
      timeout_(c.timeout),
      client_(std::move(c.client)),
      clock_(std::move(c.clock)),
      secret_(std::move(c.secret)) {}

std::string BackendAdapter::url(std::string_view path) const {
  std::string u;
  u.reserve(base_url_.size() + path.size());
  u += base_url_;
  u += path;
  return u;
}

// The URL goes through redact_url before entering the text, as display_url_ does.
ProxyError BackendAdapter::shape_error(std::string_view url) {
  return ProxyError::parse("error decoding response body from " + redact_url(url));
}

boost::asio::awaitable<Result<HttpResponse, ProxyError>> BackendAdapter::send(std::string method, std::string url,
                                                                              std::optional<std::string> json_body,
                                                                              SendTimeout timeouts) const {
  // The client hands URLs to libcurl as C strings: a NUL byte (from a configured index or
  // collection name) would silently cut the path short instead of failing.
  if (url.find('\0') != std::string::npos) co_return err(ProxyError::network("URL contains a NUL byte"));
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Only a request with a body gets the JSON Content-Type header; a body-less one keeps the
  // default headers.
  if (json_body) {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(*json_body);
  }
  auto sent = co_await client_->send(std::move(req));
  if (!sent) {
    // SendTimeout::Network turns every failure, a client time-out included, into Network;
    // otherwise send_error keeps a time-out as Timeout.
    if (timeouts == SendTimeout::Network) co_return err(ProxyError::network(sent.error().message));
    co_return err(upstream::send_error(sent.error()));
  }
  co_return std::move(*sent);
}

boost::asio::awaitable<Result<Body, ProxyError>> BackendAdapter::read_answer(HttpResponse& response) const {
  auto bytes = co_await upstream::read_body_bytes(response, timeout_);
  if (!bytes) {
    if (bytes.error().kind() == ProxyError::Kind::Timeout) co_return err(std::move(bytes).error());
    co_return err(ProxyError::parse(bytes.error().text()));
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<SearchOutcome> BackendAdapter::post_search(SteadyTime started, std::string url,
                                                                  std::string body, HitsConverter convert) const {
  auto sent = co_await send("POST", url, std::move(body), SendTimeout::Timeout);
  if (!sent) co_return err(std::move(sent).error());
  auto& response = *sent;
  if (!upstream::is_success(response.status())) {
    // An error body is read for at most kErrorBodyLimit, not the adapter's timeout_.
    auto e = co_await upstream::status_error(response);
    // A backend that quotes the rejected key back must not put it into our texts.
    if (secret_.size() >= kMinMaskedKey && e.text().find(secret_) != std::string::npos) {
      std::string text = e.text();
      // The search resumes at at + 3, just past the inserted "***". For example, secret "abcdefgh"
      // in "bad key abcdefgh" gives "bad key ***".
      for (auto at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at + 3)) {
        text.replace(at, secret_.size(), "***");
      }
      // Rebuilt with the same status, so only the text differs.
      e = ProxyError::upstream(e.status(), text);
    }
    co_return err(std::move(e));
  }
  auto answer = co_await read_answer(response);
  if (!answer) co_return err(std::move(answer).error());
  auto hits = upstream::decode_hits(*answer, convert);
  if (!hits) {
    // A Parse error with empty text is the bad_shape marker and becomes shape_error for this url;
    // any other converter error passes on unchanged.
    if (hits.error().kind() == ProxyError::Kind::Parse && hits.error().text().empty()) co_return err(shape_error(url));
    co_return err(std::move(hits).error());
  }
  QueryResponse out;
  out.results = std::move(*hits);
  // Every answer built here is a cache Miss. took_ms spans everything since `started`: sending,
  // reading and decoding.
  out.cache_status = CacheStatus::Miss;
  out.took_ms = upstream::elapsed_ms(*clock_, started);
  out.generated_at = upstream::now_ms(*clock_);
  co_return out;
}

boost::asio::awaitable<Result<bool, ProxyError>> BackendAdapter::health_by_status(
    std::string method, std::string url, std::optional<std::string> json_body) const {
  auto sent = co_await send(std::move(method), std::move(url), std::move(json_body), SendTimeout::Network);
  if (!sent) co_return err(std::move(sent).error());
  // A non-2xx status is a successful check that answers false; only a failed send is an error.
  co_return upstream::is_success(sent->status());
}

boost::asio::awaitable<Result<bool, ProxyError>> BackendAdapter::health_by_field(
    std::string url, SendTimeout timeouts, StatusReader status_of, bool (*healthy)(std::string_view status)) const {
  auto sent = co_await send("GET", url, std::nullopt, timeouts);
  if (!sent) co_return err(std::move(sent).error());
  // A non-2xx answer is unhealthy without its body being read.
  if (!upstream::is_success(sent->status())) co_return false;
  auto body = co_await read_answer(*sent);
  if (!body) co_return err(std::move(body).error());
  auto status = upstream::with_json<std::optional<std::string>>(*body, status_of);
  // Both an unparsable body and a missing or non-text status word end as shape_error for `url`.
  if (!status || !*status) co_return err(shape_error(url));
  co_return healthy(**status);
}

boost::asio::awaitable<SearchOutcome> TextBackendAdapter::search_vector(const ProxyRequest&, std::vector<float>) {
  // Both arguments are ignored and nothing is sent.
  co_return co_await upstream::unsupported_vector_search();
}

boost::asio::awaitable<Result<QueryMode, ProxyError>> TextBackendAdapter::detect_query_mode() {
  co_return QueryMode::TextNative;
}

boost::asio::awaitable<SearchOutcome> VectorBackendAdapter::search(const ProxyRequest&) {
  co_return err(
      ProxyError::query_type_not_supported(std::string(kind_) + " requires vector queries (use query_vector)"));
}

boost::asio::awaitable<SearchOutcome> VectorBackendAdapter::search_vector(const ProxyRequest& request,
                                                                          std::vector<float> vector) {
  // With no configured dimensions, any length passes. For example, with dimensions 768 and a
  // vector of 512 the error reads "<kind> query vector dimension mismatch: expected 768, got 512".
  if (dimensions_ && *dimensions_ != vector.size()) {
    co_return err(ProxyError::network(std::string(kind_) + " query vector dimension mismatch: expected " +
                                      std::to_string(*dimensions_) + ", got " + std::to_string(vector.size())));
  }
  co_return co_await vector_search(request, std::move(vector));
}

boost::asio::awaitable<Result<QueryMode, ProxyError>> VectorBackendAdapter::detect_query_mode() {
  co_return QueryMode::VectorOnly;
}

}  // namespace quorvane::proxy
