// The cache walk routes through the observability server: an answer beyond the budget for
// unsent answers is refused on either protocol while short ones pass, and requests that arrive
// together over either protocol share walks.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "engine/dashboard_server.h"
#include "proxy/server/status/routes.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"
#include "support/fake_upstream.h"
#include "support/h2_client.h"
#include "support/walk_gate.h"
#include "tests/support/h2_busy_clients.h"
#include "tests/support/loopback_listener.h"

namespace quorvane::engine {
namespace {

namespace h2 = quorvane::testing::h2;
using quorvane::testing::eventually;
using quorvane::testing::send_all;

server::AppState make_state(std::size_t entries) {
  config::ProxyConfig cfg;
  cfg.max_entries = entries * 2;
  auto made = server::build_app_state(cfg, [](const config::UpstreamEndpointConfig& e)
                                          -> Result<proxy::EntryRef, std::string> {
    return std::make_shared<proxy::UpstreamEntry>(e.id, std::make_shared<quorvane::testing::FakeUpstream>());
  });
  EXPECT_TRUE(made.ok());
  auto state = std::move(made).value();
  for (std::size_t i = 0; i < entries; ++i) {
    proxy::QueryResponse r;
    r.results.push_back({"doc" + std::to_string(i), 0.5f, "content " + std::to_string(i), nullptr, {}});
    const auto text = "walk server entry " + std::to_string(i) + " with a few more words to it";
    state.cache->insert(proxy::CacheKey::of_normalized(text), text, r, state.owner_name, "global");
  }
  return state;
}

class Server {
 public:
  Server(server::Router router, server::AppState state, ServerLimits limits) {
    auto created = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    if (!created.ok()) throw std::runtime_error(created.error());
    runtime_ = *created;
    boost::asio::ip::tcp::acceptor acceptor(runtime_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    ctx_ = std::make_shared<ServerContext>(std::move(router), std::move(state), token_, limits);
    runtime_->spawn(run_dashboard_server(std::move(acceptor), ctx_));
  }
  ~Server() {
    token_.cancel();
    runtime_->shutdown();
  }
  const ServerContext& ctx() const { return *ctx_; }
  // Cancels the shutdown token alone, as an engine's close begins.
  void cancel() { token_.cancel(); }

  // A blocking client socket whose every receive gives up after ten seconds.
  // From `source`, a loopback address, when given; with a fixed receive buffer when given.
  int connect(const char* source = nullptr, int receive_buffer = 0) const {
    return ::quorvane::test_support::connect_to_loopback(port_, 10, receive_buffer, source);
  }

 private:
  rt::CancellationToken token_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<ServerContext> ctx_;
  std::uint16_t port_ = 0;
};

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// One HTTP/1.1 answer read to the close: its head and its body. `waited_out`, when given, tells
// whether the read ended by the client's receive time running out rather than by the close.
std::pair<std::string, std::string> fetch_http1(const Server& server, const std::string& path,
                                                bool* waited_out = nullptr, const char* source = nullptr) {
  const int fd = server.connect(source);
  if (fd < 0 || !send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) return {};
  std::string got;
  char buf[65536];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && waited_out) *waited_out = errno == EAGAIN || errno == EWOULDBLOCK;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return {got, {}};
  return {got.substr(0, head_end), got.substr(head_end + 4)};
}

std::string h2_get(std::uint32_t stream, const std::string& path) {
  std::string block = "\x82\x86\x04";
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x01t";
  return h2::frame(0x1, 0x1 | 0x4, stream, block);
}

struct H2Outcome {
  std::map<std::uint32_t, std::string> bodies;       // streams answered to their end
  std::map<std::uint32_t, std::uint32_t> resets;     // streams reset, with the code
};

// Sends the requests on one HTTP/2 connection and reads until each stream is answered or reset.
H2Outcome fetch_http2(const Server& server, const std::vector<std::pair<std::uint32_t, std::string>>& requests) {
  H2Outcome out;
  const int fd = server.connect();
  if (fd < 0) return out;
  std::string hello = std::string(h2::kPreface) + h2::frame(0x4, 0, 0, "") + h2::frame(0x4, 0x1, 0, "");
  for (const auto& [id, path] : requests) hello += h2_get(id, path);
  if (!send_all(fd, hello)) {
    ::close(fd);
    return out;
  }
  std::string in;
  std::map<std::uint32_t, std::string> partial;
  char buf[65536];
  std::size_t consumed = 0;
  while (out.bodies.size() + out.resets.size() < requests.size()) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    while (in.size() - consumed >= 9) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(in.data() + consumed);
      const std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (in.size() - consumed < 9 + len) break;
      const auto type = p[3], flags = p[4];
      const auto stream = h2::be32(std::string_view(in).substr(consumed + 5)) & 0x7fffffffu;
      const auto payload = in.substr(consumed + 9, len);
      consumed += 9 + len;
      if (type == 0x0) {
        partial[stream] += payload;
        // Keep the windows open for answers longer than the initial ones.
        std::string inc(4, '\0');
        for (int i = 0; i < 4; ++i) inc[i] = static_cast<char>(len >> (24 - 8 * i));
        if (len > 0) send_all(fd, h2::frame(0x8, 0, 0, inc) + h2::frame(0x8, 0, stream, inc));
      }
      if ((type == 0x0 || type == 0x1) && (flags & 0x1)) out.bodies[stream] = partial[stream];
      if (type == 0x3) out.resets[stream] = h2::be32(payload);
    }
  }
  ::close(fd);
  return out;
}

TEST(CacheWalkServer, EntriesAnswerBeyondTheAnswerBudgetIsRefusedWhileShortAnswersPass) {
  ServerLimits limits;
  limits.answer_bytes_total = 256u << 10;
  Server server(server::build_router(), make_state(2000), limits);
  const auto whole = server::cache::serve_cache_entries(server.ctx().state).body;
  ASSERT_GT(whole.size(), limits.answer_bytes_total) << "the cache is too small for this test";

  const auto [head, body] = fetch_http1(server, "/cache/entries");
  EXPECT_EQ(head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nRetry-After: 1"), std::string::npos) << head;
  EXPECT_EQ(fetch_http1(server, "/health").first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The same cache's smaller walk answers still pass.
  EXPECT_EQ(fetch_http1(server, "/cache/integrity").first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  const auto h2 = fetch_http2(server, {{1, "/cache/entries"}, {3, "/health"}});
  ASSERT_EQ(h2.resets.count(1), 1u) << "the large answer was not refused";
  EXPECT_EQ(h2.resets.at(1), 0x7u) << "not REFUSED_STREAM";
  ASSERT_EQ(h2.bodies.count(3), 1u) << "/health was not answered";
  EXPECT_NE(h2.bodies.at(3).find("\"status\""), std::string::npos);

  EXPECT_TRUE(eventually([&] { return server.ctx().answers.in_use() == 0; })) << "answer bytes stayed held";
}

TEST(CacheWalkServer, AWalkBodyIsCountedOnceAgainstTheBudgetNotAgainForTheRequestItAnswers) {
  // A body that takes more than half the budget: counted again for the request it answers, it
  // would pass the budget and be refused.
  ServerLimits limits;
  limits.answer_bytes_total = 1u << 20;
  Server server(server::build_router(), make_state(2400), limits);
  const auto whole = server::cache::serve_cache_entries(server.ctx().state).body;
  ASSERT_GT(whole.size(), limits.answer_bytes_total / 2 + limits.answer_bytes_reserve);
  ASSERT_LT(whole.size(), limits.answer_bytes_total);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto [head, body] = fetch_http1(server, "/cache/entries");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(body.size(), whole.size());
    const auto h2 = fetch_http2(server, {{1, "/cache/entries"}});
    EXPECT_EQ(h2.resets.count(1), 0u) << "refused over HTTP/2";
    ASSERT_EQ(h2.bodies.count(1), 1u);
    EXPECT_EQ(h2.bodies.at(1).size(), whole.size());
  }
  EXPECT_TRUE(eventually([&] { return server.ctx().answers.in_use() == 0; })) << "answer bytes stayed held";
}

// A client that asks for an answer and then reads it slowly: for the few seconds of a test, not
// at all, through a receive buffer far smaller than the answer.
class HeldAnswer {
 public:
  enum class Protocol { Http1, Http2 };
  HeldAnswer(const Server& server, Protocol protocol, const std::string& path) : fd_(server.connect(nullptr, 16 << 10)) {
    if (fd_ < 0) return;
    if (protocol == Protocol::Http1) {
      ok_ = send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      // Until the head: the status is known, and the answer was taken or refused.
      while (ok_ && in_.find("\r\n\r\n") == std::string::npos) ok_ = receive();
      status_ = in_.substr(0, in_.find("\r\n"));
      return;
    }
    // A window kept shut from the start: every byte of the answer stays with the server.
    const std::string no_window{0x0, 0x4, 0x0, 0x0, 0x0, 0x0};
    ok_ = send_all(fd_, std::string(h2::kPreface) + h2::frame(0x4, 0, 0, no_window) + h2::frame(0x4, 0x1, 0, "") +
                            h2_get(1, path));
    // Until stream 1's HEADERS (taken) or RST_STREAM (refused).
    for (std::size_t at = 0; ok_;) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + at);
      if (in_.size() - at < 9 || in_.size() - at < 9 + ((std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2])) {
        ok_ = receive();
        continue;
      }
      const std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      const auto stream = h2::be32(std::string_view(in_).substr(at + 5)) & 0x7fffffffu;
      if (stream == 1 && (p[3] == 0x1 || p[3] == 0x3)) {
        status_ = p[3] == 0x1 ? "HTTP/2 HEADERS" : "HTTP/2 RST_STREAM";
        return;
      }
      at += 9 + len;
    }
  }
  ~HeldAnswer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  bool ok() const { return ok_; }
  const std::string& status() const { return status_; }
  // HTTP/1.1: the rest of the answer, read at last; the bytes of its body in all.
  std::size_t read_to_end() {
    while (receive()) {
    }
    return in_.size() - in_.find("\r\n\r\n") - 4;
  }

 private:
  bool receive() {
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool ok_ = false;
  std::string in_, status_;
};

TEST(CacheWalkServer, SlowReadersFromOneAddressCannotTakeTheTotalFromOtherClients) {
  // Four clients of one address ask for /cache/entries one after another, each answered by a
  // walk of its own, and read slowly: three such answers fit in the total, the fourth does not.
  // Bounded to its share, the address holds one, and another address is still answered.
  auto state = make_state(40000);
  const auto whole = server::cache::serve_cache_entries(state).body.size();
  ServerLimits limits;
  limits.answer_bytes_total = 3 * whole + whole / 2;
  limits.answer_bytes_per_address = whole + whole / 2;
  Server server(server::build_router(), std::move(state), limits);
  for (const auto protocol : {HeldAnswer::Protocol::Http1, HeldAnswer::Protocol::Http2}) {
    SCOPED_TRACE(protocol == HeldAnswer::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    std::vector<std::unique_ptr<HeldAnswer>> slow;
    for (int i = 0; i < 4; ++i) {
      slow.push_back(std::make_unique<HeldAnswer>(server, protocol, "/cache/entries"));
      ASSERT_TRUE(slow.back()->ok()) << "reader " << i;
    }
    EXPECT_TRUE(slow[0]->status() == "HTTP/1.1 200 OK" || slow[0]->status() == "HTTP/2 HEADERS") << slow[0]->status();
    // Short answers still pass for the slow readers' address.
    EXPECT_EQ(status_line(fetch_http1(server, "/health").first), "HTTP/1.1 200 OK");
    const auto [head, body] = fetch_http1(server, "/cache/entries", nullptr, "127.0.0.2");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << "another address was refused the walk";
    EXPECT_EQ(body.size(), whole);
    if (protocol == HeldAnswer::Protocol::Http1) {
      EXPECT_EQ(slow[0]->read_to_end(), whole) << "the first slow reader lost its answer";
    }
    slow.clear();
    EXPECT_TRUE(eventually([&] { return server.ctx().answers.in_use() == 0; })) << "answer bytes stayed held";
  }
}

TEST(CacheWalkServer, EntriesRequestRefusedForTheCachesSizeCopiesNoEntry) {
  // A cache whose least answer passes the budget is refused from its count alone: copying its
  // entries first would cost, on every request, a walk whose answer is never built.
  constexpr std::size_t kEntries = 20000;
  ServerLimits limits;
  limits.answer_bytes_total = 256u << 10;
  Server server(server::build_router(), make_state(kEntries), limits);
  ASSERT_EQ(server.ctx().state.cache->len(), kEntries);
  const auto copy_bytes = kEntries * sizeof(std::pair<proxy::CacheKey, server::CacheStore::EntryPtr>);
  struct Case {
    const char* protocol;
    std::function<bool()> refused;  // asks once; true when refused as the server refuses today
  };
  const Case cases[] = {
      {"HTTP/1.1",
       [&] {
         const auto head = fetch_http1(server, "/cache/entries").first;
         return head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
                head.find("\r\nRetry-After: 1") != std::string::npos;
       }},
      {"HTTP/2",
       [&] {
         const auto got = fetch_http2(server, {{1, "/cache/entries"}});
         return got.resets.count(1) == 1 && got.resets.at(1) == 0x7u;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ASSERT_TRUE(c.refused());  // the connection's own first costs, not counted below
    const auto before = quorvane::testing::allocated_bytes();
    EXPECT_TRUE(c.refused());
    const auto spent = quorvane::testing::allocated_bytes() - before;
    EXPECT_LT(spent, copy_bytes / 4) << "the refused request copied the cache's entries";
  }
  EXPECT_TRUE(eventually([&] { return server.ctx().answers.in_use() == 0; })) << "answer bytes stayed held";
}

using Gate = quorvane::testing::WalkGate;  // holds each walk until the test lets it through
Gate* gate = nullptr;

server::status::WalkAnswer gated_integrity(const server::AppState& state, server::status::BodyCharge& charge) {
  auto walked = server::cache::walk_cache_integrity(state, charge);
  gate->pass();
  return walked;
}

server::status::Answer integrity_alone(const server::AppState& state, const server::RouteRequest&) {
  return server::cache::serve_cache_integrity(state);
}

TEST(CacheWalkServer, RequestsOverBothProtocolsDuringAWalkShareTheNextOne) {
  Gate g;
  gate = &g;
  const auto open = [&](int walks) {
    std::lock_guard lock(g.m);
    g.let_through = walks;
    g.cv.notify_all();
  };
  // However the test ends, the walks go through before the server's runtime joins them.
  struct Opener {
    std::function<void()> f;
    ~Opener() { f(); }
  };
  const auto started = [&] {
    std::lock_guard lock(g.m);
    return g.started;
  };
  {
    Server server(server::Router({{"/cache/integrity", &integrity_alone, &gated_integrity}}), make_state(10),
                  ServerLimits{});
    Opener opener{[&] { open(1000); }};
    std::vector<std::jthread> clients;  // joined on every way out
    const auto walk = server.ctx().router.walk_of("/cache/integrity");
    ASSERT_NE(walk, nullptr);
    std::vector<std::string> heads(1 + 8);
    H2Outcome h2;
    clients.emplace_back([&] { heads[0] = fetch_http1(server, "/cache/integrity").first; });
    ASSERT_TRUE(eventually([&] { return started() == 1; }));
    for (int i = 1; i <= 8; ++i) clients.emplace_back([&, i] { heads[i] = fetch_http1(server, "/cache/integrity").first; });
    // Both streams of one HTTP/2 connection wait beside the others.
    clients.emplace_back([&] { h2 = fetch_http2(server, {{1, "/cache/integrity"}, {3, "/cache/integrity"}}); });
    ASSERT_TRUE(eventually([&] { return walk->waiting() == 10; }));
    open(1000);
    for (auto& c : clients) c.join();
    for (const auto& head : heads) EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(h2.bodies.size(), 2u);
    // The first walk, and the one the ten waited for together.
    EXPECT_EQ(walk->walks(), 2u);
  }
  gate = nullptr;
}

server::status::Answer health(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text("ok\n", 200);
}

// An HTTP/2 connection to `server`, its SETTINGS sent and the server's acknowledged.
class H2Conn : public h2::Client {
 public:
  explicit H2Conn(const Server& server) : h2::Client(server.connect()) { send(h2::frame(0x4, 0x1, 0, "")); }
};

std::string rst_stream(std::uint32_t stream) { return h2::frame(0x3, 0, stream, std::string("\0\0\0\x8", 4)); }

// A server whose /cache/integrity walks (`walk_fn`, which passes the gate) the gate holds, with
// /health beside it; the walks go through before the server's runtime joins them, however the
// test ends.
class GatedServer {
 public:
  explicit GatedServer(server::status::WalkFn walk_fn = &gated_integrity)
      : GatedServer(server::Router({{"/cache/integrity", &integrity_alone, walk_fn}, {"/health", &health}}),
                    make_state(10), ServerLimits{}, "/cache/integrity") {}
  // A server of `router`, whose walks of `walked` the gate holds.
  GatedServer(server::Router router, server::AppState state, const ServerLimits& limits, std::string_view walked) {
    gate = &gate_;
    server_.emplace(std::move(router), std::move(state), limits);
    walk_ = server_->ctx().router.walk_of(walked);
  }
  ~GatedServer() {
    open(1000);
    server_.reset();
    gate = nullptr;
  }
  const Server& server() const { return *server_; }
  Server& server() { return *server_; }
  const server::status::SharedWalk& walk() const { return *walk_; }
  // Lets the first `walks` walks in all go through.
  void open(int walks) { gate_.open(walks); }
  int started() { return gate_.started_walks(); }

 private:
  Gate gate_;
  std::optional<Server> server_;
  std::shared_ptr<server::status::SharedWalk> walk_;
};

// Holds stream 1's walk and has streams 3, 5, ... (`streams` of them) ask while it runs; returns
// once they all wait for the next walk.
void hold_a_walk_with_streams_behind(GatedServer& s, H2Conn& c, std::uint32_t streams) {
  ASSERT_TRUE(c.send(h2_get(1, "/cache/integrity")));
  ASSERT_TRUE(eventually([&] { return s.started() == 1; }));
  std::string asks;
  for (std::uint32_t i = 1; i <= streams; ++i) asks += h2_get(1 + 2 * i, "/cache/integrity");
  ASSERT_TRUE(c.send(asks));
  ASSERT_TRUE(eventually([&] { return s.walk().waiting() == streams; }))
      << "the streams do not all wait for the next walk: " << s.walk().waiting();
}

server::status::WalkAnswer gated_entries(const server::AppState& state, server::status::BodyCharge& charge) {
  auto walked = server::cache::walk_cache_entries(state, charge);
  gate->pass();
  return walked;
}

server::status::Answer entries_alone(const server::AppState& state, const server::RouteRequest&) {
  return server::cache::serve_cache_entries(state);
}

// A client whose streams' windows start shut: an answer's head comes, its body stays unsent.
std::unique_ptr<h2::Client> window_shut_client(Server& server) {
  const std::string no_window{0x0, 0x4, 0x0, 0x0, 0x0, 0x0};
  return std::make_unique<h2::Client>(server.connect(), no_window);
}

// Stream 1 asks for /cache/entries and, while that walk runs, stream 3 asks too; returns once
// the first walk's answer has come, with the second waiting for the next walk.
void answer_a_walk_with_another_behind(GatedServer& s, h2::Client& c) {
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(h2::frame(0x4, 0x1, 0, "") + h2_get(1, "/cache/entries")));
  ASSERT_TRUE(eventually([&] { return s.started() == 1; }));
  ASSERT_TRUE(c.send(h2_get(3, "/cache/entries")));
  ASSERT_TRUE(eventually([&] { return s.walk().waiting() == 1; }));
  s.open(1);
  ASSERT_TRUE(c.until([&] { return c.find(0x1, 1) || c.reset(1); }));
  ASSERT_NE(c.find(0x1, 1), nullptr) << "the first walk's answer was refused";
}

TEST(CacheWalkServer, AWalkAnswerWaitingBehindItsConnectionsShareCountsInItsAddresssShare) {
  // An HTTP/2 connection asks for /cache/entries on a second stream while the first stream's
  // walk runs, and keeps its window shut. The first answer, held unread, is more than the
  // connection's share of unsent answers, so the second waits there once its walk is done,
  // holding the total all the same: it counts in the address's share from when it came, so the
  // address, which holds its share, is refused it, and the total is left for another address's
  // walk. Held outside the share, it would keep that walk from fitting for as long as the
  // connection holds on.
  auto state = make_state(40000);
  const auto whole = server::cache::serve_cache_entries(state).body.size();
  ServerLimits limits;
  limits.answer_bytes_total = 2 * whole + whole / 2;
  limits.answer_bytes_per_address = whole + whole / 2;
  limits.answer_bytes_per_connection = whole / 2;
  GatedServer s(server::Router({{"/cache/entries", &entries_alone, &gated_entries}}), std::move(state), limits,
                "/cache/entries");
  auto& server = s.server();
  auto held = window_shut_client(server);
  auto& c = *held;
  ASSERT_NO_FATAL_FAILURE(answer_a_walk_with_another_behind(s, c));
  s.open(2);
  ASSERT_TRUE(c.until([&] { return c.reset(3); })) << "the second walk's answer was neither sent nor refused";
  EXPECT_EQ(h2::be32(c.find(0x3, 3)->payload), 0x7u) << "not REFUSED_STREAM";
  EXPECT_EQ(c.find(0x1, 3), nullptr);

  s.open(1000);
  const auto [head, body] = fetch_http1(server, "/cache/entries", nullptr, "127.0.0.2");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << "another address was refused the walk";
  EXPECT_EQ(body.size(), whole);
  held.reset();
  EXPECT_TRUE(eventually([&] { return server.ctx().answers.in_use() == 0; })) << "answer bytes stayed held";
}

TEST(CacheWalkServer, AWalkAnswerWaitingBehindItsConnectionsShareGoesBackWhenItsStreamIsReset) {
  // As above, a second stream's walk answer comes while the first stream's answer, held unread,
  // is more than the connection's share, and waits there, counted in the total and the address's
  // share. The client resets the second stream: the answer goes with it, and its bytes with it,
  // not when the connection's share would have let it be sent (never, for a window kept shut).
  auto state = make_state(4000);
  const auto whole = server::cache::serve_cache_entries(state).body.size();
  ServerLimits limits;
  limits.answer_bytes_per_connection = whole / 2;
  ASSERT_LT(2 * whole, limits.answer_bytes_per_address) << "the cache is too large for this test";
  GatedServer s(server::Router({{"/cache/entries", &entries_alone, &gated_entries}}), std::move(state), limits,
                "/cache/entries");
  auto& server = s.server();
  const auto client = boost::asio::ip::make_address("127.0.0.1");
  const auto& answers = server.ctx().answers;
  const auto& addresses = server.ctx().addresses;
  auto held = window_shut_client(server);
  auto& c = *held;
  ASSERT_NO_FATAL_FAILURE(answer_a_walk_with_another_behind(s, c));
  s.open(2);
  // The second answer has come to the connection: its address's share counts it.
  ASSERT_TRUE(eventually([&] { return addresses.held(client) == 2 * whole; })) << addresses.held(client);
  EXPECT_EQ(answers.in_use(), 2 * whole);
  EXPECT_FALSE(c.find(0x1, 3)) << "sent past the connection's share";

  // A PING answered after the reset: the server has taken the reset in.
  ASSERT_TRUE(c.send(rst_stream(3) + h2::frame(0x6, 0, 0, "reset...")));
  ASSERT_TRUE(c.until([&] { return c.count(0x6, 0x1) == 1; }));
  EXPECT_TRUE(eventually([&] { return answers.in_use() == whole; }))
      << "the reset stream's answer still holds the total: " << answers.in_use();
  EXPECT_EQ(addresses.held(client), whole) << "the reset stream's answer still holds its address's share";
  held.reset();
  EXPECT_TRUE(eventually([&] { return answers.in_use() == 0 && addresses.held(client) == 0; }))
      << "answer bytes stayed held";
}

TEST(CacheWalkServer, StreamsOfOneHttp2ConnectionShareTheNextWalkWhileTheConnectionServesOn) {
  constexpr std::uint32_t kStreams = 30;
  GatedServer s;
  H2Conn c(s.server());
  ASSERT_NO_FATAL_FAILURE(hold_a_walk_with_streams_behind(s, c, kStreams));
  // The connection answers a PING and another stream while the walk is held.
  constexpr std::uint32_t kHealth = 3 + 2 * kStreams;
  ASSERT_TRUE(c.send(h2::frame(0x6, 0, 0, "walking?") + h2_get(kHealth, "/health")));
  ASSERT_TRUE(c.until([&] { return c.count(0x6, 0x1) == 1 && c.ended(kHealth); }))
      << "the PING or /health waited for the walk";
  EXPECT_EQ(s.started(), 1);
  EXPECT_FALSE(c.ended(1)) << "the held walk answered";
  s.open(1000);
  ASSERT_TRUE(c.until([&] {
    for (std::uint32_t i = 0; i <= kStreams; ++i) {
      if (!c.ended(1 + 2 * i) && !c.reset(1 + 2 * i)) return false;
    }
    return true;
  })) << "a stream was never answered";
  for (std::uint32_t i = 0; i <= kStreams; ++i) EXPECT_FALSE(c.reset(1 + 2 * i)) << "stream " << 1 + 2 * i << " reset";
  // The held walk, and the one all the others shared.
  EXPECT_EQ(s.walk().walks(), 2u);
}

TEST(CacheWalkServer, Http2StreamsResetWhileWaitingForAWalkCostNoWalk) {
  constexpr std::uint32_t kStreams = 10;
  GatedServer s;
  H2Conn c(s.server());
  ASSERT_NO_FATAL_FAILURE(hold_a_walk_with_streams_behind(s, c, kStreams));
  std::string resets;
  for (std::uint32_t i = 1; i <= kStreams; ++i) resets += rst_stream(1 + 2 * i);
  // Two PINGs answered one after the other: the server has taken in the resets and the streams
  // have left the walk.
  ASSERT_TRUE(c.send(resets + h2::frame(0x6, 0, 0, "first...")));
  ASSERT_TRUE(c.until([&] { return c.count(0x6, 0x1) == 1; }));
  ASSERT_TRUE(c.send(h2::frame(0x6, 0, 0, "second..")));
  ASSERT_TRUE(c.until([&] { return c.count(0x6, 0x1) == 2; }));
  s.open(1000);
  ASSERT_TRUE(c.until([&] { return c.ended(1); }));
  // A later request gets the next walk: the second in all, since nobody was left for one between.
  constexpr std::uint32_t kLater = 3 + 2 * kStreams;
  ASSERT_TRUE(c.send(h2_get(kLater, "/cache/integrity")));
  ASSERT_TRUE(c.until([&] { return c.ended(kLater); }));
  EXPECT_EQ(s.walk().walks(), 2u);
  for (std::uint32_t i = 1; i <= kStreams; ++i) EXPECT_FALSE(c.ended(1 + 2 * i)) << "stream " << 1 + 2 * i;
}

TEST(CacheWalkServer, Http2StreamsWaitingForAWalkAreAnsweredWhateverEndsTheConnection) {
  // Streams wait for the next walk while the first is held when the server's shutdown comes, or
  // the client closes its side: nothing more is taken in, and what was asked is still answered.
  constexpr std::uint32_t kStreams = 4;
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "the shutdown comes" : "the client closes its side");
    GatedServer s;
    H2Conn c(s.server());
    ASSERT_NO_FATAL_FAILURE(hold_a_walk_with_streams_behind(s, c, kStreams));
    if (shutdown) {
      s.server().cancel();
      ASSERT_TRUE(c.until([&] { return c.count(0x7) == 1; })) << "no GOAWAY while the walk is held";
      const auto& goaway = *std::find_if(c.frames.begin(), c.frames.end(), [](const auto& f) { return f.type == 0x7; });
      EXPECT_EQ(h2::be32(goaway.payload) & 0x7fffffffu, 1 + 2 * kStreams);
    } else {
      c.close_sending();
    }
    s.open(1000);
    for (std::uint32_t i = 0; i <= kStreams; ++i) {
      EXPECT_TRUE(c.until([&] { return c.ended(1 + 2 * i); })) << "stream " << 1 + 2 * i << " was not answered";
    }
    c.until([] { return false; });
    EXPECT_TRUE(c.closed()) << "the connection stayed open";
    EXPECT_EQ(s.walk().walks(), 2u);
  }
}

// Reads to the close; the heads of the answers that came.
std::vector<std::string> heads_until_close(int fd) {
  std::string got;
  char buf[65536];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> heads;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
    heads.push_back(got.substr(at, got.find("\r\n", at) - at));
  }
  return heads;
}

class HeldWalk : public ::testing::Test {
 protected:
  HeldWalk()
      : server_(server::Router({{"/cache/integrity", &integrity_alone, &gated_integrity}, {"/health", &health_alone}}),
                make_state(10), ServerLimits{}) {
    gate = &gate_;
    walk_ = server_.ctx().router.walk_of("/cache/integrity");
  }
  ~HeldWalk() override {
    gate_.open(1 << 30);
    for (auto& c : clients_) c.join();
  }
  // Starts a walk, held until let through, so that the requests after it wait.
  void hold_a_walk() {
    const auto started = gate_.started_walks();
    clients_.emplace_back([this] { first_ = fetch_http1(server_, "/cache/integrity").first; });
    ASSERT_TRUE(eventually([&] { return gate_.started_walks() == started + 1; }));
  }
  static server::status::Answer health_alone(const server::AppState&, const server::RouteRequest&) {
    return server::status::Answer::json(R"({"status":"ok"})");
  }

  Gate gate_;
  Server server_;
  std::shared_ptr<server::status::SharedWalk> walk_;
  std::vector<std::thread> clients_;
  std::string first_;
};

TEST_F(HeldWalk, AClientThatResetsWhileItsRequestWaitsCostsNoWalk) {
  hold_a_walk();
  constexpr int kGone = 5;
  for (int i = 0; i < kGone; ++i) {
    const int fd = server_.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /cache/integrity HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return walk_->waiting() == 1; }));
    // Gone for good: the close resets the connection.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return walk_->waiting() == 0; })) << "the request waits for a client that left";
  }
  gate_.open(1 << 30);
  clients_.front().join();
  clients_.clear();
  EXPECT_EQ(status_line(first_), "HTTP/1.1 200 OK");
  EXPECT_TRUE(eventually([&] { return walk_->waiting() == 0; }));
  EXPECT_EQ(walk_->walks(), 1u) << "walks ran for clients that had left";
  // The route walks on for the next request.
  EXPECT_EQ(status_line(fetch_http1(server_, "/cache/integrity").first), "HTTP/1.1 200 OK");
  EXPECT_EQ(walk_->walks(), 2u);
}

TEST_F(HeldWalk, AClientStillThereWhileItsRequestWaitsGetsEveryAnswer) {
  // Neither a FIN after a complete request nor the next request's bytes mean the client left.
  struct Case {
    const char* what;
    std::string after;  // sent once the request waits
    bool close_sending_side;
    std::vector<std::string> heads;
  };
  const Case cases[] = {
      {"closes its sending side", "", true, {"HTTP/1.1 200 OK"}},
      {"sends its next request",
       "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       false,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"sends its next request and closes its sending side",
       "GET /health HTTP/1.1\r\nHost: t\r\n\r\n",
       true,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto walks = walk_->walks();
    hold_a_walk();
    const int fd = server_.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /cache/integrity HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return walk_->waiting() == 1; }));
    if (!c.after.empty()) {
      ASSERT_TRUE(send_all(fd, c.after));
    }
    if (c.close_sending_side) ::shutdown(fd, SHUT_WR);
    // Lets the held walk and the one this request waits for through.
    gate_.open(gate_.started_walks() + 1);
    EXPECT_EQ(heads_until_close(fd), c.heads);
    ::close(fd);
    clients_.back().join();
    clients_.pop_back();
    EXPECT_EQ(status_line(first_), "HTTP/1.1 200 OK");
    EXPECT_EQ(walk_->walks(), walks + 2);
  }
}

// More than a walk makes past its body to share it and wake two requests.
constexpr long kMaxSteps = 32;

// Set by the test: the walk that takes it fails one allocation of its thread, this many
// allocations after its body is built (0: the first one after it).
std::atomic<long> failing_step{-1};

server::status::WalkAnswer failing_integrity(const server::AppState& state, server::status::BodyCharge& charge) {
  auto walked = server::cache::walk_cache_integrity(state, charge);
  gate->pass();
  if (const auto step = failing_step.exchange(-1); step >= 0) quorvane::testing::fail_one_allocation(step);
  return walked;
}

// One run of the tests below: a gated server whose walks fail the allocation failing_step names,
// disarmed however the run ends.
struct FailingWalkRun : GatedServer {
  FailingWalkRun() : GatedServer(&failing_integrity) {}
  ~FailingWalkRun() { failing_step = -1; }
};

TEST(CacheWalkServer, AWalkWhoseDeliveryFailsLeavesNoRequestWaitingAndTheRouteWalksOn) {
  // Past the body, a walk allocates to share it (the first two allocations), then to wake each
  // request. A failure while sharing is answered to every request with a 500. A failure while
  // waking one request loses that request's task in the runtime, which ends its connection; the
  // other requests get the walk's answer. Either way nobody is left waiting and the route walks on.
  constexpr long kSharingSteps = 2;
  // Each allocation in turn, until a run where the walk makes none past the one asked to fail.
  for (long step = 0; step < kMaxSteps; ++step) {
    SCOPED_TRACE("the allocation failing: " + std::to_string(step));
    FailingWalkRun run;
    Server& server = run.server();
    const auto& walk = run.walk();
    std::vector<std::string> heads(3);
    bool waited_out[3] = {false, false, false};
    std::vector<std::jthread> clients;  // joined on every way out
    const auto ask = [&](int i) { heads[i] = fetch_http1(server, "/cache/integrity", &waited_out[i]).first; };
    // The first walk is held while two requests gather behind it; theirs is the failing one.
    clients.emplace_back(ask, 0);
    ASSERT_TRUE(eventually([&] { return run.started() == 1; }));
    for (int i = 1; i <= 2; ++i) clients.emplace_back(ask, i);
    ASSERT_TRUE(eventually([&] { return walk.waiting() == 2; }));
    run.open(1);
    ASSERT_TRUE(eventually([&] { return run.started() == 2; }));
    const auto failed_before = quorvane::testing::failed_allocations();
    failing_step = step;
    run.open(1 << 30);
    for (auto& c : clients) c.join();
    if (quorvane::testing::failed_allocations() == failed_before) {
      // Every allocation of the walk has failed in some run, waking each request's included.
      EXPECT_GE(step, kSharingSteps + 2) << "waking the requests took no allocation";
      break;
    }
    ASSERT_EQ(quorvane::testing::failed_allocations(), failed_before + 1);
    EXPECT_EQ(status_line(heads[0]), "HTTP/1.1 200 OK");
    int answered = 0;
    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(waited_out[i]) << "the request was left waiting";
      if (step < kSharingSteps) {
        EXPECT_EQ(status_line(heads[i]), "HTTP/1.1 500 Internal Server Error") << heads[i];
      } else if (!heads[i].empty()) {
        EXPECT_EQ(status_line(heads[i]), "HTTP/1.1 200 OK") << heads[i];
      }
      answered += heads[i].empty() ? 0 : 1;
    }
    // Only the request whose own wake-up failed goes unanswered.
    EXPECT_GE(answered, 1);
    bool next_waited_out = false;
    const auto [head, body] = fetch_http1(server, "/cache/integrity", &next_waited_out);
    EXPECT_FALSE(next_waited_out) << "the route stopped walking";
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(body.find("\"total\""), std::string::npos) << body;
    EXPECT_EQ(walk.walks(), 3u);
  }
}

TEST(CacheWalkServer, AnHttp2StreamWhoseWalkCannotWakeItIsResetAndItsConnectionStillEnds) {
  // As over HTTP/1.1: past the body a walk allocates to share it, then to wake each stream. A
  // stream whose wake-up fails loses its task in the runtime; it is reset then, while the other
  // gets the walk's answer. Whichever allocation fails, the connection serves on, and once the
  // client has left it is no longer counted open.
  constexpr long kSharingSteps = 2;
  for (long step = 0; step < kMaxSteps; ++step) {
    SCOPED_TRACE("the allocation failing: " + std::to_string(step));
    FailingWalkRun run;
    Server& server = run.server();
    const auto& walk = run.walk();
    std::string first;
    {
      // The first walk is held while two streams gather behind it; theirs is the failing one.
      std::jthread asker([&] { first = fetch_http1(server, "/cache/integrity").first; });
      ASSERT_TRUE(eventually([&] { return run.started() == 1; }));
      std::optional<H2Conn> c(std::in_place, server);
      ASSERT_TRUE(c->send(h2_get(1, "/cache/integrity") + h2_get(3, "/cache/integrity")));
      ASSERT_TRUE(eventually([&] { return walk.waiting() == 2; }));
      run.open(1);
      ASSERT_TRUE(eventually([&] { return run.started() == 2; }));
      const auto failed_before = quorvane::testing::failed_allocations();
      failing_step = step;
      run.open(1 << 30);
      const auto over = [&](std::uint32_t id) { return c->ended(id) || c->reset(id); };
      EXPECT_TRUE(c->until([&] { return over(1) && over(3); })) << "a stream was neither answered nor reset";
      if (quorvane::testing::failed_allocations() == failed_before) {
        // Every allocation of the walk has failed in some run, waking each stream's included.
        EXPECT_GE(step, kSharingSteps + 2) << "waking the streams took no allocation";
        break;
      }
      ASSERT_EQ(quorvane::testing::failed_allocations(), failed_before + 1);
      // The route walks on, for a stream of the same connection.
      ASSERT_TRUE(c->send(h2_get(5, "/cache/integrity")));
      EXPECT_TRUE(c->until([&] { return c->ended(5); })) << "the connection stopped serving";
      const auto body = c->body(5);
      EXPECT_TRUE(body && body->find("\"total\"") != std::string::npos);
      c.reset();  // the client leaves
    }
    EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
    EXPECT_TRUE(eventually([&] { return server.ctx().open.load() == 0; }))
        << "a connection whose client left stays counted open: " << server.ctx().open.load();
  }
}

}  // namespace
}  // namespace quorvane::engine
