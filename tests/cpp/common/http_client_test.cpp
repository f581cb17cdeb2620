#include "common/http_client.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "common/runtime/cancellation_token.h"
#include "common/runtime/test_runtime.h"
#include "support/asio_blocks_taken.h"
#include "support/address_space.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"
#include "support/h2_tls_server.h"
#include "support/taken_numbers.h"
#include "tests/support/http_test_server.h"

namespace quorvane {
namespace {

using boost::asio::awaitable;
using test_support::HttpTestServer;
using test_support::TestConnection;
using test_support::TestRequest;

// How long a test waits for another thread before it gives up and fails.
constexpr std::chrono::seconds kGuard{10};

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = rt::test_support::make_runtime(2);

  std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) { return std::move(HttpClient::create(std::move(o))).value(); }

  struct Got {
    bool sent = false;
    std::uint16_t status = 0;
    std::string body;
    std::optional<HttpError> error;
    std::optional<std::string> header;
  };
  // One exchange: the status, then the body as text.
  Got exchange(HttpClient& c, HttpRequest req, const char* header = "x-test") {
    return rt_->block_on([](HttpClient& c, HttpRequest req, const char* header) -> awaitable<Got> {
      Got g;
      auto resp = co_await c.send(std::move(req));
      if (!resp) {
        g.error = resp.error();
        co_return g;
      }
      g.sent = true;
      g.status = resp->status();
      g.header = resp->header(header);
      auto body = co_await resp->text();
      if (body) {
        g.body = *body;
      } else {
        g.error = body.error();
      }
      co_return g;
    }(c, std::move(req), header));
  }

  // One exchange on `rt`, run as a task of its own whose first step is `before` (on the thread that
  // runs it), ended by `after`; nullopt when it has not ended within the guard time.
  template <class Before, class After>
  static std::optional<Got> bounded_exchange(rt::Runtime& rt, HttpClient& c, std::string url, Before before,
                                             After after) {
    auto done = std::make_shared<std::promise<Got>>();
    auto ended = done->get_future();
    rt.spawn([](HttpClient& c, std::string url, Before before, After after,
                std::shared_ptr<std::promise<Got>> done) -> awaitable<void> {
      // Set whatever way the exchange ends, also when its task is dropped: a broken promise.
      Got g;
      before();
      try {
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        HttpRequest req{"GET", std::move(url), {}, ""};
        auto resp = co_await c.send(std::move(req));
        if (!resp) {
          g.error = resp.error();
        } else {
          g.sent = true;
          g.status = resp->status();
          auto body = co_await resp->bytes();
          if (body) {
            g.body = std::move(*body);
          } else {
            g.error = body.error();
          }
        }
      } catch (const std::exception& e) {
        g.error = HttpError{HttpError::Kind::Transport, e.what()};
      }
      after();
      done->set_value(std::move(g));
    }(c, std::move(url), std::move(before), std::move(after), std::move(done)));
    if (ended.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    try {
      return ended.get();
    } catch (const std::future_error&) {
      Got dropped;
      dropped.error = HttpError{HttpError::Kind::Transport, "the exchange's task was dropped"};
      return dropped;
    }
  }

  // Drops the client on a worker, where the client's own strand runs its cleanup in place; false
  // when that has not happened within the guard time.
  bool dropped_on_a_worker(std::shared_ptr<HttpClient> c) {
    auto done = std::make_shared<std::promise<void>>();
    auto dropped = done->get_future();
    rt_->spawn([](std::shared_ptr<HttpClient> c, std::shared_ptr<std::promise<void>> done) -> awaitable<void> {
      c.reset();
      done->set_value();
      co_return;
    }(std::move(c), std::move(done)));
    return dropped.wait_for(kGuard) == std::future_status::ready;
  }

  // Starts a GET on the runtime that reads its whole body, then counts itself finished.
  void start_get(HttpClient& c, std::string url, std::mutex& m, std::condition_variable& cv, int& finished) {
    rt_->spawn([](HttpClient& c, std::string url, std::mutex& m, std::condition_variable& cv,
                  int& finished) -> awaitable<void> {
      HttpRequest req{"GET", url, {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (resp) (void)co_await resp->bytes();
      std::lock_guard lock(m);
      ++finished;
      cv.notify_all();
    }(c, std::move(url), m, cv, finished));
  }
};

TEST_F(HttpClientTest, StatusHeadersAndBodies) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    int status = std::stoi(r.target.substr(1));
    std::string body = status == 204 ? "" : std::string("body of ").append(r.target);
    std::string head = "HTTP/1.1 ";
    head.append(std::to_string(status)).append(" X\r\nX-Test: yes\r\nContent-Length: ");
    head.append(std::to_string(body.size())).append("\r\n\r\n");
    c.write(head);
    c.write(body);
  });
  auto c = client();
  for (int status : {200, 204, 299, 300, 404, 503}) {
    auto path = std::string("/").append(std::to_string(status));
    auto g = exchange(*c, {"GET", server.url(path), {}, ""});
    ASSERT_TRUE(g.sent) << status;
    EXPECT_EQ(g.status, status);
    EXPECT_EQ(g.header, std::optional<std::string>("yes"));
    EXPECT_EQ(g.body, status == 204 ? std::string() : std::string("body of ").append(path));
  }
  EXPECT_EQ(server.connections(), 1);  // one kept-alive connection served them all
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeaders) {
  HttpTestServer server([](const TestRequest&, TestConnection& c) { c.respond(200, "ok"); });
  HttpClientOptions o;
  o.default_headers = {{"Authorization", "Bearer k"}, {"X-Default", "d"}};
  auto c = client(o);
  std::string big(5000, 'q');  // past the size where a 100-continue would be asked for
  auto g = exchange(*c, {"POST", server.url("/query"), {{"Content-Type", "application/json"}, {"x-default", "mine"}}, big});
  ASSERT_TRUE(g.sent);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/query");
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer k");
  EXPECT_EQ(reqs[0].headers["x-default"], "mine");  // the request's own value wins
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  // Names go out in lower case whatever case they were given in.
  for (const char* line : {"\r\nauthorization: Bearer k", "\r\ncontent-type: application/json", "\r\nx-default: mine"}) {
    EXPECT_NE(reqs[0].head.find(line), std::string::npos) << line << " in " << reqs[0].head;
  }
}

TEST_F(HttpClientTest, BodyIsLossyUtf8Text) {
  HttpTestServer server([](const TestRequest&, TestConnection& c) { c.respond(200, "a\xFF" "b\xC3"); });
  auto g = exchange(*client(), {"GET", server.url("/"), {}, ""});
  EXPECT_EQ(g.body, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// The body is handed over, not copied: the first read takes it whole, a second read of the same
// response says so instead of giving an empty body as if the answer had none. A large body was
// read into pages of its own, which go back to the system with it rather than stay in the
// allocator's arena of the thread that read it.
TEST_F(HttpClientTest, TheBodyIsReadOnceAndALargeOneInPagesOfItsOwn) {
  for (const std::size_t size : {std::size_t{40'000}, std::size_t{3} << 20}) {
    const std::string big(size, 'b');
    HttpTestServer server([&](const TestRequest&, TestConnection& c) { c.respond(200, big); });
    auto c = client();
    struct Reads {
      std::string first, again;
      bool own_pages = false;
    };
    auto reads = rt_->block_on([](HttpClient& c, std::string url) -> awaitable<Reads> {
      HttpRequest req{"GET", std::move(url), {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (!resp) co_return Reads{"send failed", ""};
      auto first = co_await resp->bytes();
      auto second = resp->try_bytes();
      std::string again = !second ? "not done" : *second ? "body again" : second->error().message;
      if (!first) co_return Reads{first.error().message, again};
      co_return Reads{std::string(*first), again, first->own_pages()};
    }(*c, server.url("/")));
    EXPECT_EQ(reads.first, big);
    EXPECT_EQ(reads.again, "body already read");
    EXPECT_EQ(reads.own_pages, size >= Body::kOwnPagesFrom) << size;
  }
}

// Small bodies make the receive buffer small; a large body after them, and small ones again
// after it, still arrive whole.
TEST_F(HttpClientTest, BodiesOfEverySizeArriveWholeWhateverCameBefore) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    const std::size_t n = std::stoul(r.target.substr(1));
    std::string body(n, 'x');
    for (std::size_t i = 0; i < n; i += 97) body[i] = static_cast<char>('a' + i % 26);
    c.respond(200, body);
  });
  auto c = client();
  for (std::size_t n : {10u, 10u, 10u, 10u, 10u, 10u, 10u, 10u, 10u, 10u, 3'000'000u, 5'000u, 70'000u, 1u}) {
    auto g = exchange(*c, {"GET", server.url("/" + std::to_string(n)), {}, ""});
    ASSERT_TRUE(g.sent) << n;
    ASSERT_EQ(g.body.size(), n);
    for (std::size_t i = 0; i < n; i += 97) ASSERT_EQ(g.body[i], static_cast<char>('a' + i % 26)) << n << " at " << i;
  }
}

// An answer that ends while curl is asked to read on (a large one) leaves its connection's read
// wait cancelled but not yet ended; the next transfer takes the connection at once and asks to
// read. That ask must be waited on: the server answers every request at once, so a request that
// runs into the time limit had its answer lying unread in the socket.
TEST_F(HttpClientTest, RequestsOnConnectionsThatCarriedLargeAnswersAreReadAtOnce) {
  const std::string large(2u << 20, 'L');
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    c.respond(200, r.target.starts_with("/large") ? std::string_view(large) : std::string_view("small answer"));
  });
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(3);  // wide for a loopback answer; only a lost wait reaches it
  auto c = client(o);
  constexpr int kRequests = 1500, kAtOnce = 32;
  std::atomic<int> next{0}, ok{0}, timed_out{0}, failed{0};
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  for (int w = 0; w < kAtOnce; ++w) {
    rt_->spawn([](HttpClient& c, HttpTestServer& server, std::atomic<int>& next, std::atomic<int>& ok,
                  std::atomic<int>& timed_out, std::atomic<int>& failed, std::mutex& m, std::condition_variable& cv,
                  int& finished) -> awaitable<void> {
      // One lost wait is enough to fail: the rest are not sent once one has been seen.
      for (int i; timed_out.load() == 0 && (i = next.fetch_add(1)) < kRequests;) {
        HttpRequest req{"GET", server.url((i % 3 == 0 ? "/large/" : "/small/") + std::to_string(i)), {}, ""};
        auto resp = co_await c.send(std::move(req));
        std::optional<HttpError> error;
        if (!resp) {
          error = resp.error();
        } else if (auto body = co_await resp->bytes(); !body) {
          error = body.error();
        }
        (!error ? ok : error->is_timeout() ? timed_out : failed).fetch_add(1);
      }
      std::lock_guard lock(m);
      ++finished;
      cv.notify_all();
    }(*c, server, next, ok, timed_out, failed, m, cv, finished));
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished == kAtOnce; }));
  }
  EXPECT_EQ(timed_out.load(), 0) << "answered at once, yet waited out the time limit";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load() + timed_out.load() + failed.load(), std::min(next.load(), kRequests));
  c.reset();
}

// A listener whose queue is full and that never accepts: a connection attempt to it stays half
// way (the system drops its handshake) until the client gives it up.
struct StalledListener {
  test_support::LoopbackListener listener = test_support::listen_on_loopback(0);
  std::vector<int> queued;
  StalledListener() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8; ++i) {  // more than the queue takes
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      queued.push_back(fd);
    }
  }
  ~StalledListener() {
    for (int fd : queued) ::close(fd);
    if (listener.fd >= 0) ::close(listener.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.port) + "/"; }
};

// curl closes the socket of a connection attempt it gives up half way (its time limit passed, or
// its request was abandoned) by itself, without the close-socket callback, and says so only
// afterwards, so the client's record of it can outlive the socket. The system hands the freed
// number to the very next socket: a client that took the leftover record for a live socket refused
// every later connection given that number, and closing the client closed whatever file held the
// number by then.
TEST_F(HttpClientTest, ASocketNumberCurlFreedOnItsOwnServesTheNextConnection) {
  HttpTestServer server([](const TestRequest&, TestConnection& c) {
    c.close_after = true;  // a connection per request: each takes a socket number anew
    c.respond(200, "ok");
  });
  StalledListener stalled;
  ASSERT_GE(stalled.listener.fd, 0);
  HttpClientOptions o;
  // What gives up the attempt on the stalled listener; wide for a loopback answer, so that the
  // exchanges beside it, which must be answered, do not reach it on a busy machine.
  o.timeout = std::chrono::seconds(3);
  auto c = client(o);
  // Each way a connection attempt ends half way; what it got, or nothing when it did not end.
  struct Case {
    const char* how;
    std::function<std::optional<Got>()> attempt;
  };
  const Case cases[] = {
      {"its time limit passes", [&] { return bounded_exchange(*rt_, *c, stalled.url(), [] {}, [] {}); }},
      {"its request is abandoned",
       [&]() -> std::optional<Got> {
         rt::CancellationToken stop;
         auto done = std::make_shared<std::promise<Got>>();
         auto ended = done->get_future();
         rt_->spawn([](HttpClient& c, std::string url, rt::CancellationToken stop,
                       std::shared_ptr<std::promise<Got>> done) -> awaitable<void> {
           Got g;
           HttpRequest req{"GET", std::move(url), {}, ""};
           auto sending = c.send(std::move(req));
           auto sent = co_await rt::until_cancelled(stop, std::move(sending));
           if (!sent) {
             g.error = HttpError{HttpError::Kind::Transport, "abandoned"};
           } else if (!*sent) {
             g.error = sent->error();
           }
           done->set_value(std::move(g));
         }(*c, stalled.url(), stop, done));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         stop.cancel();
         if (ended.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
         return ended.get();
       }},
  };
  for (const auto& cs : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(cs.how) + ", round " + std::to_string(round));
      const auto got = cs.attempt();
      ASSERT_TRUE(got.has_value()) << "the attempt did not end";
      EXPECT_TRUE(got->error.has_value()) << "a listener that never accepts answered";
      for (int i = 0; i < 3; ++i) {
        auto g = bounded_exchange(*rt_, *c, server.url("/" + std::to_string(i)), [] {}, [] {});
        ASSERT_TRUE(g.has_value()) << i << ": the exchange did not end at its time limit";
        EXPECT_FALSE(g->error.has_value()) << i << ": " << g->error->message;
        EXPECT_EQ(g->body, "ok") << i;
      }
    }
  }
  // The number of the last socket given up is free again when the client goes: a file of someone
  // else's takes it first.
  const auto last = cases[0].attempt();
  ASSERT_TRUE(last.has_value()) << "the attempt did not end at its time limit";
  EXPECT_TRUE(last->error.has_value());
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(dropped_on_a_worker(std::move(c))) << "the client's cleanup never ran";
  EXPECT_NE(::fcntl(probe, F_GETFD), -1) << "the client closed a socket it never had";
  ::close(probe);
}

// The same number may go to another file before curl tells the client it gave the socket up: a
// thread of the process opening a file just then takes it. The client then lets its record of the
// socket go, and leaves that file alone: a record taken for a live socket of its own because its
// number is open would have the client close the file when it goes.
TEST_F(HttpClientTest, ASocketNumberTakenByAnotherFileBeforeCurlTellsIsLeftToThatFile) {
  HttpTestServer server([](const TestRequest&, TestConnection& c) {
    c.close_after = true;
    c.respond(200, "ok");
  });
  StalledListener stalled;
  ASSERT_GE(stalled.listener.fd, 0);
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(3);  // as above: wide for the exchanges that must be answered
  auto c = client(o);
  quorvane::testing::take_number_of_next_attempt_closed();
  const auto given_up = bounded_exchange(*rt_, *c, stalled.url(), [] {}, [] {});
  quorvane::testing::stop_taking_numbers();
  ASSERT_TRUE(given_up.has_value()) << "the attempt on a listener that never accepts did not end at its time limit";
  EXPECT_TRUE(given_up->error.has_value()) << "a listener that never accepts answered";
  const int taken = quorvane::testing::taken_number();
  ASSERT_GE(taken, 0) << "the attempt's socket was not closed while connecting";
  struct stat file {};
  ASSERT_EQ(::fstat(taken, &file), 0);
  for (int i = 0; i < 3; ++i) {
    auto g = bounded_exchange(*rt_, *c, server.url("/" + std::to_string(i)), [] {}, [] {});
    ASSERT_TRUE(g.has_value()) << i << ": the exchange did not end at its time limit";
    EXPECT_FALSE(g->error.has_value()) << i << ": " << g->error->message;
    EXPECT_EQ(g->body, "ok") << i;
  }
  ASSERT_TRUE(dropped_on_a_worker(std::move(c))) << "the client's cleanup never ran";
  struct stat now {};
  const bool kept = ::fstat(taken, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
  EXPECT_TRUE(kept) << "the client closed a file it never had";
  if (kept) ::close(taken);
}

TEST_F(HttpClientTest, FailuresAreReportedByKind) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    if (r.target == "/reset-before") {
      c.reset();
    } else if (r.target == "/reset-mid-body") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
      c.reset();
    } else if (r.target == "/hold") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      // body held back until teardown
      static_cast<void>(r);
    } else if (r.target == "/big") {
      c.respond(200, std::string(100, 'x'));
    }
  });
  struct Case {
    const char* path;
    bool sent;  // the status arrived, the body failed
    HttpError::Kind kind;
    // Short only where the time-out is the point; elsewhere wide, so a busy machine cannot
    // turn the expected failure into a time-out.
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"/reset-before", false, HttpError::Kind::Transport, std::chrono::seconds(10)},
      {"/reset-mid-body", true, HttpError::Kind::Transport, std::chrono::seconds(10)},
      {"/hold", true, HttpError::Kind::Timeout, std::chrono::milliseconds(300)},
      {"/big", true, HttpError::Kind::BodyTooLarge, std::chrono::seconds(10)},
  };
  for (const auto& cs : cases) {
    HttpClientOptions o;
    o.timeout = cs.timeout;
    o.max_body_bytes = 50;
    auto g = exchange(*client(o), {"GET", server.url(cs.path), {}, ""});
    EXPECT_EQ(g.sent, cs.sent) << cs.path;
    ASSERT_TRUE(g.error.has_value()) << cs.path;
    EXPECT_EQ(g.error->kind, cs.kind) << cs.path << ": " << g.error->message;
    EXPECT_FALSE(g.error->message.empty());
  }
}

// curl cannot hold a Content-Length of 2^63 or more and reads such an answer until the
// connection closes, as if no length had come: an answer cut short would pass for whole. The
// request fails instead; a length curl holds is honoured.
TEST_F(HttpClientTest, ALengthThatCannotBeHonouredFailsTheRequest) {
  HttpTestServer server([](const TestRequest& r, TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + r.target.substr(1) + "\r\n\r\n" +
            std::string(1024, 'x'));
    c.close_after = true;
  });
  struct Case {
    const char* length;
    bool sent;  // the status arrived
    std::optional<HttpError::Kind> kind;
  };
  const Case cases[] = {
      {"1024", true, std::nullopt},
      {"9223372036854775807", true, HttpError::Kind::Transport},  // curl's largest: cut short
      {"9223372036854775808", false, HttpError::Kind::BodyTooLarge},
      {"18446744073709551616", false, HttpError::Kind::BodyTooLarge},
      {"+0009223372036854775808", false, HttpError::Kind::BodyTooLarge},
      {"99999999999999999999999999999999999999999999999999", false, HttpError::Kind::BodyTooLarge},
  };
  auto c = client();
  for (const Case& cs : cases) {
    auto g = exchange(*c, {"GET", server.url(std::string("/") + cs.length), {}, ""});
    EXPECT_EQ(g.sent, cs.sent) << cs.length;
    if (!cs.kind) {
      EXPECT_FALSE(g.error.has_value()) << cs.length << ": " << g.error->message;
      EXPECT_EQ(g.body.size(), 1024u) << cs.length;
      continue;
    }
    ASSERT_TRUE(g.error.has_value()) << cs.length << ": body of " << g.body.size();
    EXPECT_EQ(g.error->kind, *cs.kind) << cs.length << ": " << g.error->message;
    if (!cs.sent) {
      EXPECT_NE(g.error->message.find("announces a body of"), std::string::npos) << g.error->message;
    }
  }
}

// An answer whose Content-Length lines disagree, or whose length is not digits alone, has no end
// the client can know: curl took the last of two lengths (2000, then 1000, with 2,000 bytes sent)
// and a leading number ("1000abc" as 1000, "0x3e8" as 0), and answered with that many bytes. The
// request fails instead, and its connection, whose next bytes are unknowable, is closed rather than
// pooled: the next request opens a new one. Equal lengths, alone or listed, are one length; an
// answer without a body (HEAD, 304) and a chunked one are framed without it, and an interim answer's
// lines are not the final one's.
TEST_F(HttpClientTest, LengthsThatDisagreeOrAreNotNumbersFailTheRequestAndCloseItsConnection) {
  const std::string k1000(1000, 'a'), k2000(2000, 'a');
  const std::string disagree = "response announces lengths that disagree, ";
  const std::string not_a_number = "response announces a length that is not a number";
  const std::string curl_refuses = "Invalid Content-Length: value";
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    std::optional<std::size_t> body;  // answered with a body of this size; nullopt: fails
    std::string error;                // the failure's message, when it fails
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"one length", "GET", ok + "Content-Length: 1000\r\n\r\n" + k1000, 1000, ""},
      {"two equal lines", "GET", ok + "Content-Length: 1000\r\nContent-Length: 1000\r\n\r\n" + k1000, 1000, ""},
      {"a list of one value", "GET", ok + "Content-Length: 1000, 1000,1000\r\n\r\n" + k1000, 1000, ""},
      {"leading zeros", "GET", ok + "Content-Length: 1000\r\nContent-Length: 001000\r\n\r\n" + k1000, 1000, ""},
      {"spaces and tabs around", "GET", ok + "Content-Length: \t 1000 \t\r\n\r\n" + k1000, 1000, ""},
      {"no body: HEAD", "HEAD", ok + "Content-Length: 2000\r\nContent-Length: 1000\r\n\r\n", 0, ""},
      {"no body: 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 2000\r\nContent-Length: 1000\r\n\r\n", 0,
       ""},
      {"no body: 204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 0, ""},
      {"an interim answer's length", "GET",
       "HTTP/1.1 100 Continue\r\nContent-Length: 7\r\n\r\n" + ok + "Content-Length: 1000\r\n\r\n" + k1000, 1000, ""},
      {"chunked, framed by its chunks", "GET",
       ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 5, ""},
      {"two lines that disagree", "GET", ok + "Content-Length: 2000\r\nContent-Length: 1000\r\n\r\n" + k2000,
       std::nullopt, disagree + "2000 and 1000 bytes"},
      {"a list that disagrees", "GET", ok + "Content-Length: 1000, 2000\r\n\r\n" + k2000, std::nullopt,
       disagree + "1000 and 2000 bytes"},
      {"a length and rubbish", "GET", ok + "Content-Length: 1000abc\r\n\r\n" + k1000, std::nullopt, not_a_number},
      {"hexadecimal", "GET", ok + "Content-Length: 0x3e8\r\n\r\n" + k1000, std::nullopt, not_a_number},
      {"a sign", "GET", ok + "Content-Length: +1000\r\n\r\n" + k1000, std::nullopt, not_a_number},
      {"two numbers", "GET", ok + "Content-Length: 1000 1000\r\n\r\n" + k1000, std::nullopt, not_a_number},
      // curl refuses these itself, before the client sees the line.
      {"a negative length", "GET", ok + "Content-Length: -1000\r\n\r\n" + k1000, std::nullopt, curl_refuses},
      {"no length at all", "GET", ok + "Content-Length: \r\n\r\n" + k1000, std::nullopt, curl_refuses},
      {"a word", "GET", ok + "Content-Length: many\r\n\r\n" + k1000, std::nullopt, curl_refuses},
      {"an empty element", "GET", ok + "Content-Length: 1000,\r\n\r\n" + k1000, std::nullopt, not_a_number},
      // The server's text is not repeated, and its digits only up to a bound.
      {"rubbish at length", "GET", ok + "Content-Length: 1000" + std::string(5000, 'x') + "\r\n\r\n" + k1000,
       std::nullopt, not_a_number},
      {"digits at length", "GET", ok + "Content-Length: 1000, 1" + std::string(60, '0') + "\r\n\r\n" + k1000,
       std::nullopt, disagree + "1000 and 1" + std::string(39, '0') + "... bytes"},
  };
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    if (r.target == "/ok") return c.respond(200, "ok");
    c.write(cases[std::stoul(r.target.substr(1))].answer);  // the connection stays open
  });
  auto c = client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& cs = cases[i];
    SCOPED_TRACE(cs.name);
    auto g = exchange(*c, {cs.method, server.url("/" + std::to_string(i)), {}, ""});
    const int connections = server.connections();
    if (cs.body) {
      EXPECT_FALSE(g.error.has_value()) << g.error->message;
      EXPECT_EQ(g.body.size(), *cs.body);
    } else {
      EXPECT_FALSE(g.sent) << "answered with a body of " << g.body.size();
      ASSERT_TRUE(g.error.has_value()) << "answered with a body of " << g.body.size();
      EXPECT_EQ(g.error->kind, HttpError::Kind::Transport);
      EXPECT_EQ(g.error->message, cs.error);
    }
    auto next = exchange(*c, {"GET", server.url("/ok"), {}, ""});
    EXPECT_FALSE(next.error.has_value()) << next.error->message;
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(server.connections(), connections + (cs.body ? 0 : 1))
        << (cs.body ? "an answer read whole did not leave its connection to the next request"
                    : "the next request took the connection of the failed one");
    EXPECT_TRUE(quorvane::testing::eventually([&] { return server.open_connections() == 1; }))
        << server.open_connections() << " connections left open";
  }
}

// An announced length is a claim until its bytes come. Under an address-space limit a few hundred
// MiB above what the process has, 40 answers that each announce 60,000,000 bytes and have sent
// 1 KiB are held in flight at once, and a request beside them is still answered: none of them
// fails for want of room that bytes never came for.
TEST_F(HttpClientTest, AnnouncedLengthsTakeRoomOnlyAsTheirBytesCome) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
  constexpr int kHeld = 40;
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    if (r.target != "/claim") return c.respond(200, "ok");
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 60000000\r\n\r\n" + std::string(1024, 'c'));
    server.wait_for_release();
    c.reset();
  });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto rt = rt::test_support::make_runtime(2);
    auto c = client();
    const int code = rt->block_on([](HttpClient& c, std::string claim, std::string ok) -> awaitable<int> {
      auto answered = [&]() -> awaitable<bool> {
        HttpRequest req{"GET", ok, {}, ""};
        auto resp = co_await c.send(std::move(req));
        if (!resp) co_return false;
        auto body = co_await resp->bytes();
        co_return body && *body == "ok";
      };
      // Threads, a connection and the allocator's arenas are made before the limit is set.
      if (!co_await answered()) co_return 10;
      if (!quorvane::testing::limit_address_space(std::size_t{256} << 20)) co_return 10;
      std::vector<HttpResponse> held;
      for (int i = 0; i < kHeld; ++i) {
        HttpRequest req{"GET", claim, {}, ""};
        auto resp = co_await c.send(std::move(req));
        if (!resp) co_return resp.error().message == "out of memory for the exchange" ? 12 : 13;
        held.push_back(std::move(*resp));
      }
      if (!co_await answered()) co_return 11;
      // Those that failed have ended by now: their bytes came before the request beside them.
      for (HttpResponse& h : held) {
        if (auto ended = h.try_bytes(); ended && !*ended) {
          co_return ended->error().message == "out of memory for the exchange" ? 12 : 13;
        }
      }
      co_return 0;
    }(*c, server.url("/claim"), server.url("/ok")));
    ::_exit(code);
  }
  const auto status = quorvane::testing::wait_for_child(pid);
  server.release();
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "10: no limit set, 11: the request beside them failed, 12: out of memory "
                                       "for the exchange, 13: another failure";
}

TEST_F(HttpClientTest, ErrorsNeverShowUrlCredentials) {
  auto c = client();
  // Nothing listens on port 1.
  auto g = exchange(*c, {"GET", "http://alice:s3cret@127.0.0.1:1/x", {}, ""});
  ASSERT_TRUE(g.error.has_value());
  EXPECT_EQ(g.error->kind, HttpError::Kind::Connect);
  EXPECT_EQ(g.error->message.find("s3cret"), std::string::npos) << g.error->message;
  EXPECT_EQ(g.error->message.find("alice"), std::string::npos) << g.error->message;
  auto bad = exchange(*c, {"GET", "ftp://127.0.0.1/x", {}, ""});
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->kind, HttpError::Kind::Build);
}

TEST_F(HttpClientTest, CancellingTheWaitAbandonsTheExchange) {
  HttpTestServer server([&](const TestRequest&, TestConnection&) {});  // never answers
  auto c = client();
  rt::CancellationToken stop;
  std::thread canceller;
  auto r = rt_->block_on([](HttpClient& c, std::string url, rt::CancellationToken stop,
                            HttpTestServer& server, std::thread& canceller) -> awaitable<bool> {
    auto cancel_when_seen = [&server, stop] {
      EXPECT_TRUE(quorvane::testing::eventually([&] { return !server.requests().empty(); }));
      stop.cancel();
    };
    canceller = std::thread(std::move(cancel_when_seen));
    HttpRequest req{"GET", url, {}, ""};
    auto sending = c.send(std::move(req));
    auto got = co_await rt::until_cancelled(stop, std::move(sending));
    co_return got.has_value();
  }(*c, server.url("/"), stop, server, canceller));
  canceller.join();
  EXPECT_FALSE(r);
  c.reset();  // the client goes away with the abandoned exchange
}

// The idle limit bounds idle connections, not busy ones: a connection freed while others are
// busy stays pooled (up to the limit) for the next request instead of being closed.
TEST_F(HttpClientTest, FreedConnectionsStayPooledUpToTheIdleLimitWhileOthersAreBusy) {
  std::mutex m;
  std::condition_variable cv;
  int held_arrived = 0;     // /hold and /quick requests in the server
  int quick_allowed = 0;    // /quick answers the test lets out, one at a time
  int quick_answered = 0;
  int next_arrived = 0;
  bool release_held = false;
  int finished = 0;         // exchanges ended on the client side
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    std::unique_lock lock(m);
    if (r.target == "/first") {
      // answered at once
    } else if (r.target == "/next") {
      ++next_arrived;
      cv.notify_all();
      cv.wait_for(lock, kGuard, [&] { return next_arrived >= 4; });  // all four in flight at once
    } else {
      ++held_arrived;
      cv.notify_all();
      if (r.target == "/quick") {
        cv.wait_for(lock, kGuard, [&] { return quick_allowed > quick_answered; });
        ++quick_answered;
      } else {
        cv.wait_for(lock, kGuard, [&] { return release_held; });
      }
    }
    lock.unlock();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClientOptions o;
  o.max_idle_connections = 2;
  auto c = client(o);
  auto start = [&](const char* path) {
    start_get(*c, server.url(path), m, cv, finished);
  };
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kGuard, pred)) << "not reached within the guard time";
  };

  // One answer first, so the burst below starts with one pooled connection to reuse.
  EXPECT_EQ(exchange(*c, {"GET", server.url("/first"), {}, ""}).status, 200);
  for (int i = 0; i < 2; ++i) start("/hold");
  for (int i = 0; i < 4; ++i) start("/quick");
  wait_for([&] { return held_arrived == 6; });
  EXPECT_EQ(server.connections(), 6);
  for (int i = 1; i <= 4; ++i) {  // freed one by one while the two held ones stay busy
    {
      std::lock_guard lock(m);
      ++quick_allowed;
    }
    cv.notify_all();
    wait_for([&] { return finished == i; });
  }
  for (int i = 0; i < 4; ++i) start("/next");
  wait_for([&] { return finished == 8; });
  EXPECT_EQ(server.connections(), 8) << "two pooled connections reused, two new ones";
  {
    std::lock_guard lock(m);
    release_held = true;
  }
  cv.notify_all();
  wait_for([&] { return finished == 10; });
  c.reset();
}

// Cleartext never multiplexes, so a first burst to a new host must not wait behind its first
// answer: all four requests reach the server together.
TEST_F(HttpClientTest, FirstCleartextBurstIsNotHeldBehindOneAnswer) {
  std::mutex m;
  std::condition_variable cv;
  int in_server = 0;
  int most_at_once = 0;
  int finished = 0;
  HttpTestServer server([&](const TestRequest&, TestConnection& c) {
    std::unique_lock lock(m);
    most_at_once = std::max(most_at_once, ++in_server);
    cv.notify_all();
    // Guard only: a held-back burst shows as a lone request that gives up waiting.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return most_at_once >= 4; });
    --in_server;
    lock.unlock();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto c = client();
  for (int i = 0; i < 4; ++i) {
    start_get(*c, server.url("/burst"), m, cv, finished);
  }
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kGuard, [&] { return finished == 4; }));
  }
  EXPECT_EQ(most_at_once, 4);
  c.reset();
}

// curl calls the client back from inside itself; a callback that threw there (no memory for the
// body, say) left curl's handle inside the callback for good: the exchange never ended, nor did
// any other in flight, and every later one failed to start.
TEST_F(HttpClientTest, ABodyWithoutMemoryToHoldItFailsItsExchangeAndTheClientGoesOn) {
  // Of unannounced length, so that it grows in the allocator until it would move to pages of its
  // own (which an address-space limit refuses instead: see the body's own tests).
  const std::string big(4u << 20, 'b');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    if (r.target != "/big") return c.respond(200, "ok");
    // Written from the string itself: the server's own thread must not need the memory that fails.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write(size_line);
    c.write(big);
    c.write("\r\n0\r\n\r\n");
  });
  auto c = client();
  ASSERT_EQ(exchange(*c, {"GET", server.url("/small"), {}, ""}).body, "ok");
  const auto failed_before = quorvane::testing::failed_allocations();
  // Growing the body in the allocator to half the size at which it would move fails.
  quorvane::testing::fail_allocations_of_at_least(Body::kOwnPagesFrom / 2);
  auto g = bounded_exchange(*rt_, *c, server.url("/big"), [] {}, [] {});
  quorvane::testing::allow_large_allocations();
  ASSERT_TRUE(g.has_value()) << "the exchange never ended";
  EXPECT_GT(quorvane::testing::failed_allocations(), failed_before) << "nothing failed for want of memory";
  EXPECT_TRUE(g->sent);
  ASSERT_TRUE(g->error.has_value());
  EXPECT_EQ(g->error->message, "out of memory for the exchange");
  for (int i = 0; i < 3; ++i) {
    auto next = bounded_exchange(*rt_, *c, server.url("/small"), [] {}, [] {});
    ASSERT_TRUE(next.has_value()) << i;
    EXPECT_FALSE(next->error.has_value()) << i << ": " << next->error->message;
    EXPECT_EQ(next->body, "ok") << i;
  }
}

// Whatever allocation of the thread running the client fails, on the way in, inside curl's
// callbacks (a socket, the headers, the body) or on the way out, the exchange ends, with its
// answer or an error, and the next one is served. Asio's own memory is left alone: over a whole
// exchange some of it is taken inside destructors (a strand scheduling itself again), where a
// failure ends the process whatever the client does.
TEST_F(HttpClientTest, AnExchangeEndsWhicheverAllocationFailsAndTheClientGoesOn) {
  const std::string body(100'000, 'x');
  HttpTestServer server([&](const TestRequest&, TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.write(body);
  });
  // One worker: every step of the client runs on the thread whose allocation fails.
  auto rt = rt::test_support::make_runtime(1);
  auto c = client();
  int client_failures = 0;  // exchanges the client itself failed for want of memory
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const auto failed_before = quorvane::testing::failed_allocations();
    auto g = bounded_exchange(*rt, *c, server.url("/" + std::to_string(k)),
                              [k] { quorvane::testing::fail_one_operator_new(k); },
                              [] { quorvane::testing::allow_allocations(); });
    ASSERT_TRUE(g.has_value()) << "the exchange never ended";
    const bool failed = quorvane::testing::failed_allocations() > failed_before;
    if (!failed) {
      EXPECT_FALSE(g->error.has_value()) << g->error->message;
      EXPECT_EQ(g->body.size(), body.size());
      break;  // the exchange took fewer allocations than k
    }
    if (g->error && g->error->message == "out of memory for the exchange") ++client_failures;
    auto next = bounded_exchange(*rt, *c, server.url("/next"), [] {}, [] {});
    ASSERT_TRUE(next.has_value()) << "the exchange after the failure never ended";
    EXPECT_FALSE(next->error.has_value()) << next->error->message;
    EXPECT_EQ(next->body.size(), body.size());
  }
  // Starting the transfer, watching its socket, holding its body.
  EXPECT_GE(client_failures, 3) << "the failures never reached the client's own steps";
}

// An exchange that runs out of memory once its transfer has started (its wait for the answer
// could not be made, say) abandons the transfer: nobody waits for what it would bring, so it must
// not go on holding its connection, and the server's time, until its answer or its time limit.
//
// Each coroutine frame of the exchange's first step fails to be made in turn, up to the wait for
// the answer (the failures end with that step), and the server leaves the request of an exchange
// that failed unanswered. Of Asio's memory only the frames fail: the step's other blocks are its
// strands', which a failure inside a destructor would leave to end the process.
TEST_F(HttpClientTest, AnExchangeOutOfMemoryAfterItsTransferStartedAbandonsTheTransfer) {
  std::mutex m;
  std::vector<std::string> unanswered;  // the paths of the exchanges that failed
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    {
      std::lock_guard lock(m);
      if (std::find(unanswered.begin(), unanswered.end(), r.target) != unanswered.end()) return;
    }
    c.close_after = true;
    c.respond(200, "ok");
  });
  auto rt = rt::test_support::make_runtime(1);  // the exchange's step and the client's strand share the worker
  auto c = client();
  auto warm = bounded_exchange(*rt, *c, server.url("/warm"), [] {}, [] {});
  ASSERT_TRUE(warm.has_value() && !warm->error) << (warm && warm->error ? warm->error->message : "no answer");
  int out_of_memory = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + " fails");
    const auto path = "/" + std::to_string(k);
    const auto failed_before = quorvane::testing::failed_allocations();
    std::unique_ptr<quorvane::testing::AsioBlocksTaken> taken;
    std::atomic<bool> step_failed{false}, step_done{false};
    auto g = bounded_exchange(
        *rt, *c, server.url(path),
        [&] {
          // Queued behind the step, on the same worker, and ahead of the client's connection: the
          // failures end there. Frames take some 200 bytes and more, Asio's operations 64 or less.
          taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
          boost::asio::post(rt->executor(), [&] {
            quorvane::testing::allow_allocations();
            taken.reset();
            if (quorvane::testing::failed_allocations() != failed_before) {
              step_failed = true;
              std::lock_guard lock(m);
              unanswered.push_back(path);
            }
            step_done = true;
          });
          quorvane::testing::fail_one_asio_block_of_at_least(k, 128);
        },
        [] { quorvane::testing::allow_allocations(); });
    ASSERT_TRUE(g.has_value()) << "the exchange never ended";
    ASSERT_TRUE(quorvane::testing::eventually([&] { return step_done.load(); }));
    if (!step_failed) {
      EXPECT_FALSE(g->error.has_value()) << g->error->message;
      EXPECT_EQ(g->body, "ok");
      break;  // the step made fewer frames than k
    }
    ASSERT_TRUE(g->error.has_value()) << "answered though a frame of its first step could not be made";
    if (g->error->message == "out of memory for the exchange") ++out_of_memory;
    // Served by the client's strand after whatever the failed exchange left it to do.
    auto next = bounded_exchange(*rt, *c, server.url("/next"), [] {}, [] {});
    ASSERT_TRUE(next.has_value()) << "the exchange after the failure never ended";
    EXPECT_FALSE(next->error.has_value()) << next->error->message;
    EXPECT_TRUE(quorvane::testing::eventually([&] { return server.open_connections() == 0; }))
        << "the transfer went on, holding its connection for an answer nobody waits for";
  }
  EXPECT_GE(out_of_memory, 1) << "no frame failed once the transfer had started";
}

// Every allocation of the thread that reads an answer's body fails from the k-th on, for each k,
// while the read waits for the body to come: the read fails (with an error, or std::bad_alloc
// thrown in the reading task where a frame of its own could not be made), the process goes on,
// and the next request is answered. The wait's own memory failing used to be thrown out of its
// initiation, where Asio drops the suspended coroutine and needs memory again, inside a destructor,
// to do so: with none left, the process ended.
TEST_F(HttpClientTest, AReadWithoutMemoryToWaitForTheBodyFailsWithAnError) {
  std::atomic<long> body_due{-1};  // the request whose body the server may send
  HttpTestServer server([&](const TestRequest& r, TestConnection& c) {
    if (r.target == "/next") return c.respond(200, "ok");
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    const long id = std::stol(r.target.substr(1));
    for (auto until = std::chrono::steady_clock::now() + kGuard; body_due.load() < id;) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.write("body");
  });
  auto rt = rt::test_support::make_runtime(1);  // the read and the client share the worker
  auto c = client();
  int failed_for_memory = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    auto done = std::make_shared<std::promise<Got>>();
    auto ended = done->get_future();
    auto reading = std::make_shared<std::atomic<bool>>(false);
    std::atomic<long> failed_before{0};
    rt->spawn([](HttpClient& c, std::string url, long k, std::shared_ptr<std::atomic<bool>> reading,
                 std::atomic<long>& failed_before, std::shared_ptr<std::promise<Got>> done) -> awaitable<void> {
      Got g;
      HttpRequest req{"GET", std::move(url), {}, ""};
      auto resp = co_await c.send(std::move(req));
      if (!resp) {
        g.error = resp.error();
      } else {
        g.sent = true;
        std::optional<Result<Body, HttpError>> body;
        {
          auto taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
          failed_before = quorvane::testing::failed_allocations();
          *reading = true;
          quorvane::testing::fail_allocations_from(k);
          try {
            body.emplace(co_await resp->bytes());
          } catch (const std::bad_alloc&) {
          }
          quorvane::testing::allow_allocations();
        }
        if (!body) {
          g.error = HttpError{HttpError::Kind::Transport, "thrown: no memory"};
        } else if (*body) {
          g.body = std::move(**body);
        } else {
          g.error = body->error();
        }
      }
      done->set_value(std::move(g));
    }(*c, server.url("/" + std::to_string(k)), k, reading, failed_before, done));
    ASSERT_TRUE(quorvane::testing::eventually([&] { return reading->load(); })) << "no answer to read";
    // Queued behind the read's first step, on the same worker: its failures end once the read
    // waits (or failed), before anything else runs there.
    auto allowed = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(rt->executor(), [allowed] {
      quorvane::testing::allow_allocations();
      *allowed = true;
    });
    ASSERT_TRUE(quorvane::testing::eventually([&] { return allowed->load(); }));
    const bool failed = quorvane::testing::failed_allocations() > failed_before.load();
    body_due = k;
    ASSERT_EQ(ended.wait_for(kGuard), std::future_status::ready) << "the read never ended";
    const auto g = ended.get();
    EXPECT_TRUE(g.sent) << g.error->message;
    if (!failed) {
      EXPECT_FALSE(g.error.has_value()) << g.error->message;
      EXPECT_EQ(g.body, "body");
      break;  // the read took fewer allocations than k
    }
    if (g.error) {
      // A frame of the read's own that could not be made throws at its call, as any allocation of
      // the caller's would; past that the read answers with an error.
      EXPECT_TRUE(g.error->message == "out of memory for the exchange" || g.error->message == "thrown: no memory")
          << g.error->message;
      ++failed_for_memory;
    } else {
      EXPECT_EQ(g.body, "body");
    }
    auto next = bounded_exchange(*rt, *c, server.url("/next"), [] {}, [] {});
    ASSERT_TRUE(next.has_value()) << "the request after the failure never ended";
    EXPECT_FALSE(next->error.has_value()) << next->error->message;
    EXPECT_EQ(next->body, "ok");
  }
  EXPECT_GE(failed_for_memory, 2) << "no allocation of the read's wait failed";
}

// HTTP/2 over TLS: requests to one server share one connection.
TEST_F(HttpClientTest, Http2RequestsShareOneConnection) {
  quorvane::testing::H2TlsServer server;
  ASSERT_TRUE(server.ready());
  HttpClientOptions o;
  o.ca_file = server.ca_file();
  auto c = client(o);
  EXPECT_EQ(exchange(*c, {"GET", server.url("/first"), {}, ""}).body, "/first");
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  for (int i = 0; i < 4; ++i) start_get(*c, server.url("/hold/0/" + std::to_string(i)), m, cv, finished);
  ASSERT_TRUE(quorvane::testing::eventually([&] { return server.arrived() == 5; })) << "not all in flight at once";
  server.release_through(0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return finished == 4; }));
  }
  EXPECT_EQ(server.connections(), 1);
  c.reset();
}

// A socket whose wait cannot be started for want of memory is read no more, so every transfer on
// its connection must end, not only the one curl last asked to watch it for: with HTTP/2 that is
// any one of the streams, and curl calls back only when what the connection as a whole waits for
// changes. The others used to wait for their time limit, their answers lying unread.
//
// Four requests share a connection; the answer to one of them comes while the socket's next wait
// cannot be allocated (Asio's blocks for it taken, and every allocation as large as it failing);
// the others' answers come later.
TEST_F(HttpClientTest, EveryTransferOnAConnectionThatCannotBeWatchedFailsAtOnce) {
  quorvane::testing::H2TlsServer server;
  ASSERT_TRUE(server.ready());
  auto rt = rt::test_support::make_runtime(1);  // the client's strand runs on the worker whose blocks are taken
  HttpClientOptions o;
  o.ca_file = server.ca_file();
  o.timeout = std::chrono::seconds(4);
  auto c = client(o);
  auto warm = bounded_exchange(*rt, *c, server.url("/warm"), [] {}, [] {});
  ASSERT_TRUE(warm.has_value() && !warm->error) << (warm && warm->error ? warm->error->message : "no answer");
  struct Ended {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::string> outcomes;  // path -> body or error
    std::map<std::string, std::chrono::steady_clock::duration> took;
  } ended;
  const std::vector<std::string> paths = {"/hold/1/first", "/hold/2/a", "/hold/2/b", "/hold/2/c"};
  const auto started = std::chrono::steady_clock::now();
  for (const auto& path : paths) {
    rt->spawn([](HttpClient& c, std::string path, std::string url, Ended& ended,
                 std::chrono::steady_clock::time_point started) -> awaitable<void> {
      std::string outcome;
      try {
        HttpRequest req{"GET", std::move(url), {}, ""};
        auto resp = co_await c.send(std::move(req));
        if (!resp) {
          outcome = resp.error().is_timeout() ? "timeout: " + resp.error().message : resp.error().message;
        } else {
          auto body = co_await resp->bytes();
          outcome = body ? std::string(*body) : body.error().message;
        }
      } catch (const std::bad_alloc&) {
        outcome = "thrown: no memory";
      }
      std::lock_guard lock(ended.m);
      ended.took[path] = std::chrono::steady_clock::now() - started;
      ended.outcomes[path] = std::move(outcome);
      ended.cv.notify_all();
    }(*c, path, server.url(path), ended, started));
  }
  ASSERT_TRUE(quorvane::testing::eventually([&] { return server.arrived() == 5; })) << "not all in flight at once";
  ASSERT_EQ(server.connections(), 1);
  // On the worker: Asio's blocks taken there, so the socket's next wait asks the allocator.
  std::unique_ptr<quorvane::testing::AsioBlocksTaken> taken;
  std::atomic<bool> took{false};
  boost::asio::post(rt->executor(), [&] {
    taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
    took = true;
  });
  ASSERT_TRUE(quorvane::testing::eventually([&] { return took.load(); }));
  // A socket's wait takes some 300 bytes; the blocks the exchanges take on the way are smaller.
  quorvane::testing::fail_allocations_of_at_least(288);
  server.release_through(1);
  {
    std::unique_lock lock(ended.m);
    EXPECT_TRUE(ended.cv.wait_for(lock, kGuard, [&] { return ended.outcomes.count(paths[0]) > 0; }));
  }
  quorvane::testing::allow_large_allocations();
  server.release_through(2);
  {
    std::unique_lock lock(ended.m);
    ASSERT_TRUE(ended.cv.wait_for(lock, kGuard, [&] { return ended.outcomes.size() == paths.size(); }))
        << "some request never ended";
  }
  std::atomic<bool> given_back{false};
  boost::asio::post(rt->executor(), [&] {
    taken.reset();
    given_back = true;
  });
  ASSERT_TRUE(quorvane::testing::eventually([&] { return given_back.load(); }));
  for (const auto& path : std::vector<std::string>(paths.begin() + 1, paths.end())) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ended.outcomes[path], "out of memory for the exchange") << "its connection's socket was never given up";
    EXPECT_LT(ended.took[path], std::chrono::seconds(2)) << "waited toward its time limit";
  }
  // The client goes on: the next request is answered.
  auto next = bounded_exchange(*rt, *c, server.url("/next"), [] {}, [] {});
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->error.has_value()) << next->error->message;
  EXPECT_EQ(next->body, "/next");
  c.reset();
}

// The same for a connection still being made: a socket whose first wait cannot be started has no
// addresses yet to find its transfers by, so the transfer that asked to watch it is the one curl
// named when it asked. Left out, that transfer waited for its time limit on a socket never
// watched.
TEST_F(HttpClientTest, AConnectionAttemptThatCannotBeWatchedFailsItsTransferAtOnce) {
  HttpTestServer server([](const TestRequest&, TestConnection& c) { c.respond(200, "ok"); });
  StalledListener stalled;  // the attempt stays half way: the socket waits to become writable
  ASSERT_GE(stalled.listener.fd, 0);
  auto rt = rt::test_support::make_runtime(1);  // the client's strand runs on the worker whose blocks are taken
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(4);
  auto c = client(o);
  auto warm = bounded_exchange(*rt, *c, server.url("/warm"), [] {}, [] {});
  ASSERT_TRUE(warm.has_value() && !warm->error) << (warm && warm->error ? warm->error->message : "no answer");
  // Queued on the worker behind the exchange's first step and ahead of the client's strand, which
  // makes the connection: Asio's blocks taken there, a socket's wait asks the allocator, and
  // fails there (it takes some 300 bytes; what the attempt takes on the way is smaller).
  std::unique_ptr<quorvane::testing::AsioBlocksTaken> taken;
  const auto failed_before = quorvane::testing::failed_allocations();
  auto g = bounded_exchange(
      *rt, *c, stalled.url(),
      [&] {
        boost::asio::post(rt->executor(), [&] {
          taken = std::make_unique<quorvane::testing::AsioBlocksTaken>();
          quorvane::testing::fail_allocations_of_at_least(288);
        });
      },
      [&] {
        quorvane::testing::allow_large_allocations();
        taken.reset();
      });
  quorvane::testing::allow_large_allocations();
  ASSERT_TRUE(g.has_value()) << "the exchange never ended";
  EXPECT_GT(quorvane::testing::failed_allocations(), failed_before) << "nothing failed for want of memory";
  ASSERT_TRUE(g->error.has_value()) << "a listener that never accepts answered";
  EXPECT_EQ(g->error->message, "out of memory for the exchange") << "its socket was never given up";
  // The client goes on: the next request is answered.
  auto next = bounded_exchange(*rt, *c, server.url("/next"), [] {}, [] {});
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->error.has_value()) << next->error->message;
  EXPECT_EQ(next->body, "ok");
  c.reset();
}

TEST(RedactUrlTest, DropsUserInfoOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://u:p@h:1/a?b=c@d", "http://h:1/a?b=c@d"},
      {"https://token@host/path", "https://host/path"},
      {"http://host/p@x", "http://host/p@x"},
      {"http://host", "http://host"},
      {"u:p@host:9", "host:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane
