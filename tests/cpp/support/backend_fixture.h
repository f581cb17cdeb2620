#pragma once
// Runs the search-backend adapters against scripted local servers: a server that answers each
// request target with a canned answer, and a fixture that drives the adapter operations.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/runtime/test_runtime.h"
#include "proxy/adapter_factory.h"
#include "proxy/upstream_backend.h"
#include "tests/support/http_test_server.h"

namespace quorvane::test_support {

struct CannedAnswer {
  int status = 200;
  std::string body;
};

// Answers by request target (path and query); an unknown target gets 404 with an empty body.
class ScriptedBackend {
 public:
  ScriptedBackend() = default;
  explicit ScriptedBackend(std::map<std::string, CannedAnswer> answers) : answers_(std::move(answers)) {}

  void answer(const std::string& target, CannedAnswer a) {
    std::lock_guard lock(m_);
    answers_[target] = std::move(a);
  }
  std::string url(std::string_view suffix = "") const { return server.url(suffix); }
  std::vector<TestRequest> requests() const { return server.requests(); }

 private:
  mutable std::mutex m_;
  std::map<std::string, CannedAnswer> answers_;

 public:
  HttpTestServer server{[this](const TestRequest& r, TestConnection& c) {
    CannedAnswer a{404, ""};
    {
      std::lock_guard lock(m_);
      if (auto it = answers_.find(r.target); it != answers_.end()) a = it->second;
    }
    c.respond(a.status, a.body, "application/json");
  }};
};

// A request with the given text and top_k.
inline proxy::ProxyRequest text_query(std::string text, std::optional<std::uint64_t> top_k = std::nullopt) {
  proxy::ProxyRequest r;
  r.query = std::move(text);
  r.top_k = top_k;
  return r;
}

class BackendAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = rt::test_support::make_runtime(2);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);

  // What an adapter of any backend is built from, with the factory's client settings.
  // `client_timeout_secs` (default: the same) bounds the whole exchange, `timeout_secs` the
  // reading of a successful answer.
  proxy::BackendConnection connection(std::string url, std::uint64_t timeout_secs = 30,
                                      std::optional<std::uint64_t> client_timeout_secs = std::nullopt) {
    proxy::BackendConnection c;
    c.base_url = std::move(url);
    c.timeout = std::chrono::seconds(timeout_secs);
    c.client =
        std::move(HttpClient::create(proxy::upstream::client_options(client_timeout_secs.value_or(timeout_secs))))
            .value();
    c.clock = clock_;
    return c;
  }

  proxy::SearchOutcome search(proxy::UpstreamAdapter& a, proxy::ProxyRequest req) {
    return rt_->block_on([](proxy::UpstreamAdapter& a, proxy::ProxyRequest req) -> boost::asio::awaitable<proxy::SearchOutcome> {
      co_return co_await a.search(req);
    }(a, std::move(req)));
  }
  proxy::SearchOutcome search_vector(proxy::UpstreamAdapter& a, std::vector<float> v,
                                     proxy::ProxyRequest req = text_query("q")) {
    return rt_->block_on([](proxy::UpstreamAdapter& a, proxy::ProxyRequest req,
                            std::vector<float> v) -> boost::asio::awaitable<proxy::SearchOutcome> {
      co_return co_await a.search_vector(req, std::move(v));
    }(a, std::move(req), std::move(v)));
  }
  Result<bool, proxy::ProxyError> health(proxy::UpstreamAdapter& a) { return rt_->block_on(a.health_check()); }
  Result<proxy::QueryMode, proxy::ProxyError> detect(proxy::UpstreamAdapter& a) {
    return rt_->block_on(a.detect_query_mode());
  }
};

// Hits in one line, for decoding tables: "id|score|content|metadata" joined by " ; ", metadata
// as compact JSON or "-" when absent; "parse" for a Parse failure, else the error's text.
inline std::string hits_text(const proxy::HitsOutcome& r) {
  if (!r) return r.error().kind() == proxy::ProxyError::Kind::Parse ? "parse" : r.error().to_string();
  std::string out;
  for (const auto& h : *r) {
    if (!out.empty()) out += " ; ";
    out += h.id + "|" + proxy::format_f32(h.score) + "|" + h.content + "|" +
           (h.has_metadata() ? proxy::compact_json(*h.metadata) : std::string("-"));
  }
  return out;
}

// A failed outcome's display text, or "ok".
template <class T>
std::string outcome_text(const Result<T, proxy::ProxyError>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

}  // namespace quorvane::test_support
