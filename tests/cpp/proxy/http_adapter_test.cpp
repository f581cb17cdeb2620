#include "proxy/http_adapter.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "common/runtime/test_runtime.h"
#include "proxy/records_json.h"
#include "support/failing_allocations.h"
#include "tests/support/http_test_server.h"

namespace quorvane::proxy {
namespace {

using boost::asio::awaitable;
using test_support::HttpTestServer;
using test_support::TestConnection;
using test_support::TestRequest;

class HttpAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = rt::test_support::make_runtime(2);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);

  std::shared_ptr<HttpAdapter> adapter(const std::string& url, std::uint64_t timeout_secs = 30) {
    return std::move(HttpAdapter::create(url, timeout_secs, clock_)).value();
  }
  SearchOutcome search(UpstreamAdapter& a, ProxyRequest req) {
    return rt_->block_on([](UpstreamAdapter& a, ProxyRequest req) -> awaitable<SearchOutcome> {
      co_return co_await a.search(req);
    }(a, std::move(req)));
  }
  Result<bool, ProxyError> health(UpstreamAdapter& a) { return rt_->block_on(a.health_check()); }
};

ProxyRequest query(std::string text, std::optional<std::uint64_t> top_k = std::nullopt) {
  ProxyRequest r;
  r.query = std::move(text);
  r.top_k = top_k;
  return r;
}

// Answers every POST /query with the body kept in `answer` (status 200) and GET /health
// with 204.
struct Backend {
  std::string answer;
  int status = 200;
  HttpTestServer server{[this](const TestRequest& r, TestConnection& c) {
    if (r.target == "/health") return c.respond(204, "");
    c.respond(status, answer, "application/json");
  }};
};

// Memory running out while a body is written fails the query, wherever it runs out: the body
// never leaves anything behind that crashes the process as it goes.
TEST(HttpAdapterBody, AnAllocationThatFailsAnywhereFailsTheBodyAndNothingElse) {
  ProxyRequest full = query(std::string(300, 'q'), 5);
  full.priority = 7;
  full.upstream_id = std::string(100, 'i');
  full.upstream_type = "qdrant";
  const std::string whole = HttpAdapter::request_body(full);
  for (const bool every_later : {false, true}) {
    SCOPED_TRACE(every_later ? "every allocation from the nth on fails" : "the nth allocation alone fails");
    bool written = false;
    for (long n = 0; !written && n < 1000; ++n) {
      std::string body;
      if (every_later) {
        testing::fail_allocations_from(n);
      } else {
        testing::fail_one_allocation(n);
      }
      try {
        body = HttpAdapter::request_body(full);
        written = true;
      } catch (const std::bad_alloc&) {
      }
      testing::allow_allocations();
      if (written) {
        EXPECT_EQ(body, whole) << n;
      }
    }
    EXPECT_TRUE(written);
  }
}

TEST_F(HttpAdapterTest, RequestBodiesAndPaths) {
  ProxyRequest full = query("say \"hi\"", 5);
  full.priority = 7;
  full.upstream_id = "a";
  full.upstream_type = "qdrant";
  struct Case {
    ProxyRequest req;
    std::string body;
  };
  const Case cases[] = {
      {query("hello", 5), R"({"query":"hello","top_k":5})"},
      {query("q"), R"({"query":"q","top_k":null})"},
      {full, R"({"query":"say \"hi\"","top_k":5,"priority":7,"upstream_id":"a","upstream_type":"qdrant"})"},
      {query("a\xff b", 0), "{\"query\":\"a\xEF\xBF\xBD b\",\"top_k\":0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpAdapter::request_body(c.req), c.body);

  Backend b;
  b.answer = "[]";
  for (const char* suffix : {"", "/", "//"}) {
    auto a = adapter(b.server.url(suffix));
    EXPECT_EQ(a->base_url(), b.server.url());
    ASSERT_TRUE(search(*a, query("hello", 5)).ok());
    auto h = health(*a);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(*h);
  }
  auto reqs = b.server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (std::size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/query");
    EXPECT_EQ(reqs[i].headers["content-type"], "application/json");
    EXPECT_NE(reqs[i].head.find("\r\ncontent-type: application/json"), std::string::npos) << reqs[i].head;
    EXPECT_EQ(reqs[i].body, R"({"query":"hello","top_k":5})");
    EXPECT_EQ(reqs[i + 1].method, "GET");
    EXPECT_EQ(reqs[i + 1].target, "/health");
  }
}

TEST_F(HttpAdapterTest, AnswerShapes) {
  const std::uint64_t now = 1'700'000'000'000;
  const char* hit = R"({"id":"d1","score":0.5,"content":"c"})";
  struct Case {
    std::string body;
    std::size_t hits;
    std::optional<std::uint64_t> generated_at;
    std::optional<MissReason> miss_reason;
  };
  const Case cases[] = {
      // A full answer keeps its generated_at and miss reason; status and timing are ours.
      {std::string(R"({"results":[)") + hit + R"(],"cache_status":"hit","took_ms":7,"generated_at":42})", 1, 42, {}},
      {std::string(R"({"results":[)") + hit + R"(],"cache_status":"miss","took_ms":7,"miss_reason":"expired"})", 1,
       std::nullopt, MissReason::Expired},
      {std::string("[") + hit + "," + hit + "]", 2, now, {}},
      {std::string(R"({"results":[)") + hit + "]}", 1, now, {}},
      // A bad word fails the first two shapes; the wrapper skips the key.
      {std::string(R"({"results":[)") + hit + R"(],"cache_status":"HIT","took_ms":7})", 1, now, {}},
      {"[]", 0, now, {}},
  };
  for (const auto& c : cases) {
    Backend b;
    b.answer = c.body;
    auto r = search(*adapter(b.server.url()), query("q"));
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->results.size(), c.hits) << c.body;
    EXPECT_EQ(r->cache_status, CacheStatus::Miss) << c.body;
    EXPECT_EQ(r->took_ms, 0u) << c.body;  // measured on the adapter's clock, which stands still
    EXPECT_EQ(r->generated_at, c.generated_at) << c.body;
    EXPECT_EQ(r->miss_reason, c.miss_reason) << c.body;
    if (c.hits > 0) {
      EXPECT_EQ(r->results[0].id, "d1");
      EXPECT_EQ(r->results[0].score, 0.5f);
    }
  }
}

TEST_F(HttpAdapterTest, FailuresMapToProxyErrors) {
  std::string long_text(300, 'x');
  std::string long_error(10000, 'e');
  struct Case {
    std::string target_status_body;  // handled below by path
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"text", 200, "not json", "Parse error: Failed to parse upstream response: not json"},
      {"long", 200, long_text, "Parse error: Failed to parse upstream response: " + std::string(200, 'x')},
      // Byte 200 falls inside a two-byte character: the excerpt stops before it.
      {"straddle", 200, std::string(199, 'x') + "\xC3\xA9tail",
       "Parse error: Failed to parse upstream response: " + std::string(199, 'x')},
      {"badutf8ok", 200, "nope\xFF", "Parse error: Failed to parse upstream response: nope\xEF\xBF\xBD"},
      {"empty", 200, "", "Parse error: Failed to parse upstream response: "},
      {"busy", 503, "busy", "Upstream error 503: busy"},
      {"redirect", 300, "r", "Upstream error 300: r"},
      {"ok299", 299, "[]", ""},
      {"badutf8", 500, "bad\xFF", "Upstream error 500: bad\xEF\xBF\xBD"},
      {"huge", 500, long_error, "Upstream error 500: " + std::string(ProxyError::kMaxTextBytes, 'e')},
  };
  for (const auto& c : cases) {
    Backend b;
    b.status = c.status;
    b.answer = c.body;
    auto r = search(*adapter(b.server.url()), query("q"));
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.target_status_body;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.target_status_body;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.target_status_body;
  }
}

TEST_F(HttpAdapterTest, BrokenExchanges) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    if (r.target == "/reset/query") {
      c.reset();
    } else if (r.target == "/cut404/query") {
      // The error body never arrives whole: the message is empty, not a failure of its own.
      c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\npart");
      c.reset();
    } else if (r.target == "/cut200/query") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[");
      c.reset();
    } else if (r.target == "/slow/query") {
      // No answer at all: the client's own time limit ends the exchange.
    } else if (r.target == "/down/health") {
      c.respond(500, "no");
    }
  });
  auto kind = [&](const std::string& base, std::uint64_t timeout) {
    auto r = search(*adapter(server.url(base), timeout), query("q"));
    EXPECT_FALSE(r.ok()) << base;
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  EXPECT_TRUE(kind("/reset", 30).starts_with("Network error: ")) << kind("/reset", 30);
  EXPECT_EQ(kind("/cut404", 30), "Upstream error 404: ");
  EXPECT_TRUE(kind("/cut200", 30).starts_with("Network error: "));
  EXPECT_EQ(kind("/slow", 1), "Request timed out");

  auto down = health(*adapter(server.url("/down")));
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE(*down);
  auto unreachable = health(*adapter("http://user:pw@127.0.0.1:1"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind(), ProxyError::Kind::Network);
  EXPECT_EQ(unreachable.error().to_string().find("pw"), std::string::npos);
  auto bad_url = search(*adapter("not a url"), query("q"));
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().kind(), ProxyError::Kind::Network);
}

TEST_F(HttpAdapterTest, BodyReadLimitCountsFromTheStatus) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    if (r.target == "/held") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    } else {
      c.respond(200, "ok");
    }
  });
  auto client = std::move(HttpClient::create()).value();
  auto read = [&](const char* path, std::chrono::nanoseconds limit) {
    return rt_->block_on([](HttpClient& c, std::string url, std::chrono::nanoseconds limit)
                             -> awaitable<Result<Body, ProxyError>> {
      HttpRequest req{"GET", url, {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (!resp) co_return err(upstream::send_error(resp.error()));
      co_return co_await upstream::read_body_text(*resp, limit);
    }(*client, server.url(path), limit));
  };
  auto held = read("/held", std::chrono::milliseconds(50));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind(), ProxyError::Kind::Timeout);
  // A limit too large for the clock still reads normally.
  auto ok = read("/ok", std::chrono::nanoseconds::max());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "ok");
}

// The limit and the body's end meet: the timer's completion is queued first and the body's right
// behind it, before either runs. The answer is the body or a time-out, never a second read of a
// body the losing side already took.
TEST_F(HttpAdapterTest, ABodyEndingAsTheReadLimitPassesIsReadOnce) {
  HttpTestServer server([&](const TestRequest&, TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    server.wait_for_release();
    c.write("ok");
  });
  auto client = std::move(HttpClient::create()).value();
  static constexpr auto kLimit = std::chrono::milliseconds(150);
  std::promise<boost::asio::any_io_executor> reading;  // the reading task's strand, once it has headers
  auto read = std::async(std::launch::async, [&] {
    return rt_->block_on([](HttpClient& c, std::string url, std::promise<boost::asio::any_io_executor>& reading)
                             -> awaitable<Result<Body, ProxyError>> {
      HttpRequest req{"GET", url, {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (!resp) co_return err(upstream::send_error(resp.error()));
      reading.set_value(co_await boost::asio::this_coro::executor);
      co_return co_await upstream::read_body_bytes(*resp, kLimit);
    }(*client, server.url("/"), reading));
  });
  auto strand = reading.get_future().get();
  // Once the read waits on both, its strand is held until the limit has passed (the timer's
  // completion queues on the strand) and the body has ended behind it (so does the body's).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boost::asio::post(strand, [&] {
    std::this_thread::sleep_for(kLimit + std::chrono::milliseconds(100));
    server.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  auto got = read.get();
  if (got.ok()) {
    EXPECT_EQ(*got, "ok");
  } else {
    EXPECT_EQ(got.error().kind(), ProxyError::Kind::Timeout) << got.error().text();
  }
}

TEST_F(HttpAdapterTest, JsonBodiesAreDecodedFromTheBytesReceived) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    if (r.target == "/ok") {
      c.respond(200, R"([{"score":1,"content":"c"}])");
    } else if (r.target == "/badutf8") {
      c.respond(200, "[{\"score\":1,\"content\":\"c\xFF\"}]");
    } else if (r.target == "/cut") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[");
      c.reset();
    } else if (r.target == "/held") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    }
  });
  auto client = std::move(HttpClient::create()).value();
  using Hits = Result<std::vector<SearchResult>, ProxyError>;
  auto read = [&](const char* path, std::chrono::milliseconds limit) {
    return rt_->block_on([](HttpClient& c, std::string url, std::chrono::milliseconds limit) -> awaitable<Hits> {
      HttpRequest req{"GET", url, {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (!resp) co_return err(upstream::send_error(resp.error()));
      co_return co_await upstream::read_body_json<std::vector<SearchResult>>(*resp, limit, read_search_results);
    }(*client, server.url(path), limit));
  };
  struct Case {
    const char* path;
    std::optional<ProxyError::Kind> failure;
    std::chrono::milliseconds limit;  // short only where the time-out is the point
  };
  const Case cases[] = {
      {"/ok", std::nullopt, std::chrono::seconds(10)},
      {"/badutf8", ProxyError::Kind::Parse, std::chrono::seconds(10)},  // not made valid by replacement first
      {"/cut", ProxyError::Kind::Parse, std::chrono::seconds(10)},      // an unreadable body is a Parse failure
      {"/held", ProxyError::Kind::Timeout, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    auto r = read(c.path, c.limit);
    EXPECT_EQ(r.ok(), !c.failure) << c.path;
    if (r.ok()) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].score, 1.0f);
    } else if (c.failure) {
      EXPECT_EQ(r.error().kind(), *c.failure) << c.path << ": " << r.error().to_string();
    }
  }
}

TEST_F(HttpAdapterTest, LocalOperationsSendNothing) {
  Backend b;
  auto a = adapter("http://u:secret@127.0.0.1:" + std::to_string(b.server.port()) + "/", 12);
  EXPECT_EQ(a->base_url(), b.server.url());
  EXPECT_EQ(a->timeout(), std::chrono::seconds(12));
  EXPECT_EQ(a->describe(), (AdapterDescription{"generic", {}}));
  EXPECT_EQ(a->query_mode(), QueryMode::Unknown);
  a->set_query_mode(static_cast<QueryMode>(3));  // a code outside the set reads as Unknown
  EXPECT_EQ(a->query_mode(), QueryMode::Unknown);
  a->set_query_mode(QueryMode::VectorOnly);
  EXPECT_EQ(a->query_mode(), QueryMode::VectorOnly);
  auto v = rt_->block_on([](UpstreamAdapter& a) -> awaitable<SearchOutcome> {
    ProxyRequest r;
    std::vector<float> vec{1.0f, 2.0f};
    co_return co_await a.search_vector(r, std::move(vec));
  }(*a));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "Query type not supported: Vector queries not implemented for this adapter");
  auto mode = rt_->block_on(a->detect_query_mode());
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(*mode, QueryMode::Unknown);
  EXPECT_EQ(a->query_mode(), QueryMode::VectorOnly);  // detection does not store
  EXPECT_TRUE(b.server.requests().empty());
}

TEST(UpstreamRoutinesTest, ClocksAndDeadlines) {
  ManualClock before_epoch(-5);
  EXPECT_EQ(upstream::now_ms(before_epoch), 0u);
  ManualClock c(1234);
  EXPECT_EQ(upstream::now_ms(c), 1234u);
  auto start = c.now();
  c.advance(std::chrono::microseconds(2500));
  EXPECT_EQ(upstream::elapsed_ms(c, start), 2u);
  EXPECT_EQ(upstream::elapsed_ms(c, c.now() + std::chrono::seconds(1)), 0u);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(upstream::deadline_after(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
  EXPECT_EQ(upstream::deadline_after(now, std::chrono::nanoseconds::max()), now + std::chrono::seconds(946'080'000));
  EXPECT_EQ(upstream::trim_trailing_slashes("http://h//"), "http://h");
  const std::pair<std::uint16_t, bool> statuses[] = {{199, false}, {200, true}, {299, true}, {300, false}};
  for (auto [status, success] : statuses) EXPECT_EQ(upstream::is_success(status), success) << status;
}

}  // namespace
}  // namespace quorvane::proxy
