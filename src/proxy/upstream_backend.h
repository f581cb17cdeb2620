#pragma once
// BackendAdapter: the part every search-backend adapter (Elasticsearch/OpenSearch,
// Meilisearch, Qdrant, Milvus, Pinecone) shares: the stored URL and time limit, the query-mode
// byte, the one-exchange search with its failure mapping, the JSON answer reading and the
// refusals. Each backend declares only its URLs, request bodies and answer conversion.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/upstream.h"
#include "proxy/upstream_json.h"

namespace quorvane::proxy {

// What the factory hands every backend adapter.
struct BackendConnection {
  std::string base_url;  // as configured; trailing "/" are cut only when a request URL is built
  std::chrono::seconds timeout{30};
  std::shared_ptr<HttpClient> client;  // carries the credential header, if any
  std::shared_ptr<const Clock> clock = system_clock();
  // The key the client sends, kept only to mask it in error bodies a backend echoes it in.
  std::string secret;
};

// The hits of a successful answer, or why there are none. A Parse error whose text is empty
// stands for "not the answer's shape": the exchange fills in a text naming the request URL,
// so decoders never leak a JSON reader's message.
using HitsOutcome = Result<std::vector<SearchResult>, ProxyError>;
using HitsConverter = HitsOutcome (*)(upstream::Element answer);

namespace upstream {

// The failure a decoder reports for an answer of the wrong shape.
inline ProxyError bad_shape() { return ProxyError::parse({}); }

// `body` parsed and handed to `convert`; the shape failure of an unparsable body.
HitsOutcome decode_hits(std::string_view body, HitsConverter convert);

}  // namespace upstream

class BackendAdapter : public UpstreamAdapter {
 public:
  std::string_view base_url() const final { return display_url_; }
  std::chrono::seconds timeout() const final { return timeout_; }
  QueryMode query_mode() const final { return query_mode_from_code(query_mode_.load(std::memory_order_relaxed)); }
  void set_query_mode(QueryMode mode) final {
    query_mode_.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
  }
  std::shared_ptr<HttpClient> http_client() const final { return client_; }

 protected:
  explicit BackendAdapter(BackendConnection c);

  // The trimmed base URL followed by `path`.
  std::string url(std::string_view path) const;
  SteadyTime start() const { return clock_->now(); }

  // One search exchange: POST `body` as JSON to `url`. A failed send is Timeout or Network, a
  // status outside 2xx Upstream with the body text, a 2xx answer is read under the adapter's
  // timeout and converted; took_ms counts from `started`.
  boost::asio::awaitable<SearchOutcome> post_search(SteadyTime started, std::string url, std::string body,
                                                    HitsConverter convert) const;

  // Whether a client time-out while sending stays a Timeout or counts as any other network
  // failure (health checks and probes of some backends).
  enum class SendTimeout : bool { Timeout, Network };
  boost::asio::awaitable<Result<HttpResponse, ProxyError>> send(std::string method, std::string url,
                                                                std::optional<std::string> json_body,
                                                                SendTimeout timeouts) const;

  // A 2xx answer's body read under the adapter's timeout: Timeout when the limit passes, Parse
  // with the client's text when it cannot be read.
  boost::asio::awaitable<Result<Body, ProxyError>> read_answer(HttpResponse& response) const;

  // Healthy exactly when the answer is 2xx; the body is never read.
  boost::asio::awaitable<Result<bool, ProxyError>> health_by_status(std::string method, std::string url,
                                                                    std::optional<std::string> json_body) const;

  // GET `url`; false for a status outside 2xx, else whether the status word that `status_of`
  // reads from the answer passes `healthy`. An answer `status_of` cannot read fails as Parse.
  using StatusReader = std::optional<std::string> (*)(upstream::Element answer);
  boost::asio::awaitable<Result<bool, ProxyError>> health_by_field(std::string url, SendTimeout timeouts,
                                                                   StatusReader status_of,
                                                                   bool (*healthy)(std::string_view status)) const;

  // The error a decoding failure of an answer from `url` carries.
  static ProxyError shape_error(std::string_view url);

  const Clock& clock() const { return *clock_; }

 private:
  std::string base_url_;     // trailing "/" removed
  std::string display_url_;  // as configured, without user-info
  std::chrono::seconds timeout_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<const Clock> clock_;
  std::string secret_;
  std::atomic<std::uint8_t> query_mode_{0};
};

// Backends that search text only: a vector query is refused at once, and the mode probe
// answers TextNative without a request.
class TextBackendAdapter : public BackendAdapter {
 public:
  boost::asio::awaitable<SearchOutcome> search_vector(const ProxyRequest& request, std::vector<float> vector) final;
  boost::asio::awaitable<Result<QueryMode, ProxyError>> detect_query_mode() final;

 protected:
  using BackendAdapter::BackendAdapter;
};

// Backends that search vectors only: a text query is refused at once ("<kind> requires vector
// queries (use query_vector)"), and so is a vector whose length differs from the configured
// dimensions (a Network error, as deployments have seen it so far); the mode probe answers
// VectorOnly without a request. Whatever mode is stored, these answers stay.
class VectorBackendAdapter : public BackendAdapter {
 public:
  boost::asio::awaitable<SearchOutcome> search(const ProxyRequest& request) final;
  boost::asio::awaitable<SearchOutcome> search_vector(const ProxyRequest& request, std::vector<float> vector) final;
  boost::asio::awaitable<Result<QueryMode, ProxyError>> detect_query_mode() final;

 protected:
  // `kind` names the backend in the refusals and must outlive the adapter.
  VectorBackendAdapter(BackendConnection connection, std::string_view kind, std::optional<std::size_t> dimensions)
      : BackendAdapter(std::move(connection)), kind_(kind), dimensions_(dimensions) {}
  // The search of a vector that passed the length check.
  virtual boost::asio::awaitable<SearchOutcome> vector_search(const ProxyRequest& request,
                                                              std::vector<float> vector) = 0;

 private:
  std::string_view kind_;
  std::optional<std::size_t> dimensions_;
};

}  // namespace quorvane::proxy
