// The observability server's time limits as a client socket sees them, on a server with a short
// idle time and one route whose answer is larger than the kernel's socket buffers.
#include "engine/dashboard_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/test_runtime.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"
#include "support/h2_client.h"
#include "tests/support/h2_busy_clients.h"
#include "tests/support/loopback_listener.h"

namespace quorvane::engine {
namespace {

namespace h2 = quorvane::testing::h2;
using quorvane::testing::send_all;
using h2::be32;
using h2::frame;
using h2::kGetHealthBlock;
using h2::kPreface;

constexpr std::size_t kLarge = 24u << 20;
constexpr std::size_t kMedium = 8u << 20;
constexpr std::size_t kBeyondReserve = 100u << 10;
constexpr std::size_t kShort = 8000;  // within the reserve

server::status::Answer large(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kLarge, 'x'), 200);
}

server::status::Answer medium(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kMedium, 'x'), 200);
}

server::status::Answer beyond_reserve(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kBeyondReserve, 'x'), 200);
}

server::status::Answer short_answer(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kShort, 's'), 200);
}

// How many answers the server has built for /counted.
std::atomic<int> counted_answers{0};

server::status::Answer counted(const server::AppState&, const server::RouteRequest&) {
  counted_answers.fetch_add(1);
  return server::status::Answer::text("counted\n", 200);
}

server::status::Answer health(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text("ok\n", 200);
}

// Makes the next allocation of the server's thread fail once the route has returned: over
// HTTP/2 that is one for the answer's header list, in the serve loop.
server::status::Answer fails_once_built(const server::AppState&, const server::RouteRequest&) {
  auto a = server::status::Answer::text("never sent\n", 200);
  quorvane::testing::fail_one_allocation(0);
  return a;
}

// A header value beyond what Beast takes in one field (it throws while the answer is built).
const std::string kOverlongValue(70000, 'v');

// Answers as large as /medium whose HTTP/1.1 response cannot be built.
server::status::Answer overlong_type(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kMedium, 'x'), 200, kOverlongValue);
}

server::status::Answer overlong_allow(const server::AppState&, const server::RouteRequest&) {
  auto a = server::status::Answer::text(std::string(kMedium, 'x'), 405);
  a.allow = kOverlongValue;
  return a;
}

class Server {
 public:
  explicit Server(ServerLimits limits, std::size_t threads = 2) {
    auto created = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = threads});
    if (!created.ok()) throw std::runtime_error(created.error());
    runtime_ = *created;
    boost::asio::ip::tcp::acceptor acceptor(runtime_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto ctx = std::make_shared<ServerContext>(server::Router({{"/large", &large},
                                                               {"/medium", &medium},
                                                               {"/beyond-reserve", &beyond_reserve},
                                                               {"/short", &short_answer},
                                                               {"/counted", &counted},
                                                               {"/health", &health},
                                                               {"/fails-once-built", &fails_once_built},
                                                               {"/overlong-type", &overlong_type},
                                                               {"/overlong-allow", &overlong_allow}}),
                                               server::AppState{}, token_, limits);
    ctx_ = ctx;
    context_ = rt::test_support::watch_context(*runtime_);
    runtime_->spawn(run_dashboard_server(std::move(acceptor), std::move(ctx)));
  }
  ~Server() { stop(true); }

  // Shuts the server's runtime down and drops it, the shutdown token cancelled first (as an
  // engine's close does) or left alone.
  // Cancels the shutdown token alone, as an engine's close begins: the server stops taking
  // streams and serves those it has.
  void cancel() { token_.cancel(); }
  void stop(bool cancel_first) {
    if (!runtime_) return;
    if (cancel_first) token_.cancel();
    runtime_->shutdown();
    runtime_.reset();
  }
  // What the server's tasks shared, and the io_context they ran on: both gone once stopped.
  bool context_freed() const { return ctx_.expired(); }
  bool runtime_freed() const { return context_.expired(); }
  // Connections the server counts as open, and the answer bytes it counts as held.
  std::size_t open_connections() const {
    const auto ctx = ctx_.lock();
    return ctx ? ctx->open.load() : 0;
  }
  std::size_t answer_bytes_held() const {
    const auto ctx = ctx_.lock();
    return ctx ? ctx->answers.in_use() : 0;
  }
  // The waits parked on the server's shutdown token: its accept loop's and each HTTP/2
  // connection's.
  std::size_t shutdown_waiters() const { return token_.waiters(); }
  std::uint16_t port() const { return port_; }

  // A blocking client socket whose every receive gives up after ten seconds; from `source`, a
  // loopback address, when given.
  int connect(int receive_buffer = 0, const char* source = nullptr) const {
    return ::quorvane::test_support::connect_to_loopback(port_, 10, receive_buffer, source);
  }

 private:
  rt::CancellationToken token_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::weak_ptr<ServerContext> ctx_;
  std::weak_ptr<void> context_;
};

ServerLimits short_idle() {
  ServerLimits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::seconds(1);
  return limits;
}

TEST(DashboardServer, Http1ClientReadingALargeAnswerSteadilyGetsAllOfItPastTheIdleTime) {
  // The pauses between reads alone add up to 3.8 s (at most 64 KiB a read, 10 ms apart), about
  // twice the idle time, while each is far below it.
  ServerLimits limits;
  limits.idle = std::chrono::seconds(2);
  Server server(limits);
  // A fixed receive buffer keeps most of the answer in the server until the client reads it.
  const int fd = server.connect(256 * 1024);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // Reading at this pace takes several idle times in all, with no pause near one.
  std::string got;
  std::vector<char> chunk(64 * 1024);
  while (true) {
    const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, head_end);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(kLarge)), std::string::npos);
  EXPECT_EQ(got.size() - head_end - 4, kLarge);
}

// HTTP/2 frames, written and read by hand; the preface, frame() and be32() are the busy clients'
// (tests/support/h2_busy_clients.h).
std::string setting(std::uint16_t id, std::uint32_t value) {
  std::string s{static_cast<char>(id >> 8), static_cast<char>(id)};
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(value >> shift);
  return s;
}

// GET with END_STREAM: :method GET and :scheme http from the static table, then :path and
// :authority as literals.
std::string get(std::uint32_t stream, const std::string& path) {
  std::string block = "\x82\x86\x04";
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x01t";
  return frame(0x1, 0x1 | 0x4, stream, block);
}

// The types of the frames received until the server closes (or ten seconds pass).
std::vector<int> frames_until_close(int fd) {
  std::string in;
  char buf[16384];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<int> types;
  for (std::size_t at = 0; at + 9 <= in.size();) {
    const auto len = (static_cast<std::uint8_t>(in[at]) << 16) | (static_cast<std::uint8_t>(in[at + 1]) << 8) |
                     static_cast<std::uint8_t>(in[at + 2]);
    types.push_back(static_cast<std::uint8_t>(in[at + 3]));
    at += 9 + len;
  }
  return types;
}

TEST(DashboardServer, Http2ConnectionClosedForItsTimeGetsAGoawayFirst) {
  struct Case {
    const char* what;
    std::string after_preface;
    bool answer_head;  // the server sent the HEADERS of an answer before its GOAWAY
  };
  const Case cases[] = {
      {"no request after the settings", frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, ""), false},
      {"an answer held behind a window kept shut",
       frame(0x4, 0, 0, setting(0x4, 0)) + frame(0x4, 0x1, 0, "") + get(1, "/large"), true},
      {"settings never sent", "", false},
  };
  Server server(short_idle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, std::string(kPreface) + c.after_preface));
    const auto types = frames_until_close(fd);
    ::close(fd);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 0x7) << "the last frame before the close is not a GOAWAY";
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x1), c.answer_head ? 1 : 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x3), 0) << "a stream was reset";
  }
}

// Reads one HTTP/1.1 answer whose body is short; empty when the server closed first.
std::string read_answer(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("ok\n") == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads HTTP/2 frames until the answer on stream 1 has ended; false when the server closed first.
bool read_h2_answer(int fd) {
  std::string in;
  char buf[4096];
  while (true) {
    for (std::size_t at = 0; at + 9 <= in.size();) {
      const std::size_t len = (static_cast<std::uint8_t>(in[at]) << 16) | (static_cast<std::uint8_t>(in[at + 1]) << 8) |
                              static_cast<std::uint8_t>(in[at + 2]);
      if (at + 9 + len > in.size()) break;
      const auto type = static_cast<std::uint8_t>(in[at + 3]);
      const auto flags = static_cast<std::uint8_t>(in[at + 4]);
      if (in[at + 8] == 1 && (type == 0x0 || type == 0x1) && (flags & 0x1)) return true;
      at += 9 + len;
    }
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// A stopped server gives back its runtime and everything its tasks held, whatever its
// connections did: served and closed, or still open when it stopped.
TEST(DashboardServer, StoppedServerFreesItsRuntimeWhateverItServed) {
  enum class Conn { None, Http1Served, Http2Served, Http1Open, Http2Open, Silent };
  const std::pair<Conn, const char*> conns[] = {
      {Conn::None, "no connection"},
      {Conn::Http1Served, "HTTP/1.1 request answered, connection closed"},
      {Conn::Http2Served, "HTTP/2 request answered, connection closed"},
      {Conn::Http1Open, "HTTP/1.1 keep-alive connection open at the stop"},
      {Conn::Http2Open, "HTTP/2 connection open at the stop"},
      {Conn::Silent, "a connection that never sent a byte, open at the stop"},
  };
  for (const bool cancel_first : {true, false}) {
    for (const auto& [conn, what] : conns) {
      SCOPED_TRACE(std::string(what) + (cancel_first ? ", token cancelled first" : ", token left alone"));
      Server server{ServerLimits{}};
      int fd = -1;
      if (conn != Conn::None) {
        fd = server.connect();
        ASSERT_GE(fd, 0);
      }
      if (conn == Conn::Http1Served || conn == Conn::Http1Open) {
        const std::string how = conn == Conn::Http1Open ? "keep-alive" : "close";
        ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: t\r\nConnection: " + how + "\r\n\r\n"));
        ASSERT_NE(read_answer(fd), "");
      }
      if (conn == Conn::Http2Served || conn == Conn::Http2Open) {
        ASSERT_TRUE(send_all(fd, std::string(kPreface) + frame(0x4, 0, 0, "") + get(1, "/health")));
        ASSERT_TRUE(read_h2_answer(fd));
      }
      if (conn == Conn::Http1Served) {
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server did not close after Connection: close";
      }
      if (conn == Conn::Http2Served) {
        // GOAWAY: the server ends the connection once its streams are done.
        ASSERT_TRUE(send_all(fd, frame(0x7, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8))));
        frames_until_close(fd);
      }
      server.stop(cancel_first);
      if (fd >= 0) ::close(fd);
      EXPECT_TRUE(server.context_freed()) << "the server's context outlived its runtime";
      EXPECT_TRUE(server.runtime_freed()) << "the runtime's io_context outlived the runtime";
    }
  }
}

// The status line and the number of bytes of one HTTP/1.1 answer, read to the close.
std::pair<std::string, std::size_t> fetch_http1(const Server& server, const std::string& path,
                                                const char* source = nullptr) {
  const int fd = server.connect(0, source);
  if (fd < 0 || !send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) return {};
  std::string got;
  std::vector<char> chunk(1 << 20);
  while (true) {
    const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return {got, 0};
  return {got.substr(0, got.find("\r\n")), got.size() - head_end - 4};
}

TEST(DashboardServer, Http1AnswerBytesGoBackToTheTotalOnceSent) {
  ServerLimits limits;
  limits.answer_bytes_total = 40u << 20;
  Server server(limits);
  // Two of these at once would pass the total: each is taken only once the one before has gone.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto [status, bytes] = fetch_http1(server, "/large");
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(bytes, kLarge);
  }
}

using h2::Frame;

// An HTTP/2 client on a connection of its own to `server`; a fixed receive buffer when
// `receive_buffer` is given.
class H2Client : public h2::Client {
 public:
  explicit H2Client(const Server& server, std::optional<std::string> settings = "", int receive_buffer = 0,
                    const char* source = nullptr)
      : h2::Client(server.connect(receive_buffer, source), std::move(settings)) {}
};

const std::string kSettingsAck = frame(0x4, 0x1, 0, "");

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(increment >> shift);
  return frame(0x8, 0, stream, p);
}

TEST(DashboardServer, Http2ClientReadingALargeAnswerSteadilyGetsAllOfItPastTheIdleTime) {
  // The window opens 32 KiB at a time, 20 ms apart: the 8 MiB take at least 5 s, more than
  // twice the idle time, while each pause is far below it.
  ServerLimits limits;
  limits.idle = std::chrono::seconds(2);
  Server server(limits);
  H2Client c(server, setting(0x4, 32 << 10));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(kSettingsAck + get(1, "/medium")));
  std::size_t got = 0, seen = 0;
  bool ended = false;
  while (!ended && !c.closed() && !c.find(0x7, 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto before = c.frames.size() + 1; before != c.frames.size() && c.pump(0);) before = c.frames.size();
    std::uint32_t fresh = 0;
    for (; seen < c.frames.size(); ++seen) {
      const auto& f = c.frames[seen];
      if (f.type != 0x0 || f.stream != 1) continue;
      fresh += static_cast<std::uint32_t>(f.payload.size());
      ended = f.flags & 0x1;
    }
    got += fresh;
    if (fresh > 0) {
      ASSERT_TRUE(c.send(window_update(0, fresh) + window_update(1, fresh)));
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, kMedium);
  EXPECT_EQ(c.find(0x7, 0), nullptr) << "GOAWAY after " << got << " bytes";
}

// A client that reads a large answer slowly through a small receive buffer, so that nearly all
// of what the server has written waits in the server's kernel: the kernel takes a further write
// only once about a third of that has drained, long past the idle time at this pace, while what
// the client takes in is acknowledged every few reads.
class SlowReader {
 public:
  enum class Protocol { Http1, Http2 };
  static constexpr std::size_t kStep = 8 << 10;                 // at most this much a read,
  static constexpr auto kEvery = std::chrono::milliseconds(50);  // one read this often: 160 KiB/s

  // HTTP/1.1 with a `pause`: the connection is first kept alive for /health, whose answer is read
  // whole, and the client pauses this long before it asks for the large answer.
  SlowReader(const Server& server, Protocol protocol, std::size_t step = kStep,
             std::chrono::milliseconds every = kEvery, std::chrono::milliseconds pause = {})
      : protocol_(protocol), step_(step), every_(every), fd_(server.connect(16 << 10)) {
    if (fd_ < 0) return;
    if (protocol == Protocol::Http1) {
      if (pause.count() > 0) {
        if (!send_all(fd_, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n") || read_answer(fd_).empty()) return;
        std::this_thread::sleep_for(pause);
      }
      ok_ = send_all(fd_, "GET /medium HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    } else {
      // Every window open as wide as it goes: only the socket holds the answer back.
      ok_ = send_all(fd_, std::string(kPreface) + frame(0x4, 0, 0, setting(0x4, 0x7fffffff)) +
                              window_update(0, 0x7fffffff - 65535) + kSettingsAck + get(1, "/medium"));
    }
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Reads at the pace above for `how_long`; false once the server has closed the connection.
  bool read_slowly(std::chrono::steady_clock::duration how_long) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    std::vector<char> buf(step_);
    while (std::chrono::steady_clock::now() - start < how_long) {
      const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      in_.append(buf.data(), static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      std::this_thread::sleep_until(start + every_ * ((taken + step_ - 1) / step_));
    }
    return true;
  }
  // Reads as fast as it can until the answer has ended or the server closes; the answer's body bytes.
  std::size_t read_to_end() {
    std::vector<char> buf(1 << 20);
    while (!ended()) {
      const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in_.append(buf.data(), static_cast<std::size_t>(n));
    }
    return body_bytes();
  }

 private:
  bool ended() const {
    if (protocol_ == Protocol::Http1) return false;  // read to the close that Connection: close asks for
    bool end = false;
    h2_data(&end);
    return end;
  }
  std::size_t body_bytes() const {
    if (protocol_ == Protocol::Http2) return h2_data(nullptr);
    const auto head_end = in_.find("\r\n\r\n");
    return head_end == std::string::npos ? 0 : in_.size() - head_end - 4;
  }
  // The DATA bytes on stream 1 in the complete frames received, and whether they ended.
  std::size_t h2_data(bool* end) const {
    std::size_t data = 0;
    for (std::size_t at = 0; at + 9 <= in_.size();) {
      const std::size_t len = (std::size_t{static_cast<std::uint8_t>(in_[at])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(in_[at + 1])} << 8) |
                              static_cast<std::uint8_t>(in_[at + 2]);
      if (at + 9 + len > in_.size()) break;
      const auto type = static_cast<std::uint8_t>(in_[at + 3]);
      const auto flags = static_cast<std::uint8_t>(in_[at + 4]);
      if (type == 0x0 && (be32(std::string_view(in_).substr(at + 5)) & 0x7fffffffu) == 1) {
        data += len;
        if ((flags & 0x1) && end) *end = true;
      }
      at += 9 + len;
    }
    return data;
  }

  Protocol protocol_;
  std::size_t step_;
  std::chrono::milliseconds every_;
  int fd_;
  bool ok_ = false;
  std::string in_;
};

// An idle time of 2 s: at the slow reader's pace the kernel takes a further write only seconds
// later, while the client's acknowledgements come several times a second.
ServerLimits slow_read_limits() {
  ServerLimits limits;
  limits.idle = std::chrono::seconds(2);
  return limits;
}

TEST(DashboardServer, ClientReadingALargeAnswerSlowlyButSteadilyKeepsItsConnectionAndItsShare) {
  // The answer takes the whole total: while its reader keeps it, another answer beyond the
  // reserve is refused. The floor, a fifth of the reader's pace over 1 s windows, is judged
  // several times over while it reads.
  ServerLimits limits = slow_read_limits();
  limits.answer_bytes_total = kMedium;
  limits.drain_floor = 32u << 10;
  limits.drain_window = std::chrono::seconds(1);
  Server server(limits);
  for (const auto protocol : {SlowReader::Protocol::Http1, SlowReader::Protocol::Http2}) {
    SCOPED_TRACE(protocol == SlowReader::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    SlowReader reader(server, protocol);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(reader.read_slowly(std::chrono::milliseconds(4000))) << "closed while the client was reading";
    EXPECT_EQ(fetch_http1(server, "/beyond-reserve").first, "HTTP/1.1 503 Service Unavailable")
        << "the slow reader's answer no longer counts against the total";
    EXPECT_EQ(reader.read_to_end(), kMedium);
    ASSERT_TRUE(quorvane::testing::eventually([&] { return server.answer_bytes_held() == 0; }));
  }
}

TEST(DashboardServer, ClientThatStopsReadingALargeAnswerIsClosedAfterTheIdleTime) {
  Server server(slow_read_limits());
  for (const auto protocol : {SlowReader::Protocol::Http1, SlowReader::Protocol::Http2}) {
    SCOPED_TRACE(protocol == SlowReader::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    SlowReader reader(server, protocol);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader.read_slowly(std::chrono::milliseconds(500)));
    // Nothing more is read: the server lets the connection go, and its answer's bytes.
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] { return server.open_connections() == 0 && server.answer_bytes_held() == 0; }));
    EXPECT_LT(reader.read_to_end(), kMedium);
  }
}

TEST(DashboardServer, ShortAnswersPassOnEachConnectionsReserveWhileTheTotalIsHeld) {
  ServerLimits limits;
  limits.answer_bytes_total = 1u << 20;
  Server server(limits);
  // A client that never opens its window holds an answer larger than the whole total.
  H2Client holder(server, setting(0x4, 0));
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder.send(kSettingsAck + get(1, "/large")));
  ASSERT_TRUE(holder.until([&] { return holder.find(0x1, 1) != nullptr; })) << "the large answer was not built";

  EXPECT_EQ(fetch_http1(server, "/health").first, "HTTP/1.1 200 OK");
  EXPECT_EQ(fetch_http1(server, "/beyond-reserve").first, "HTTP/1.1 503 Service Unavailable");
  H2Client other(server);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.send(kSettingsAck + get(1, "/health") + get(3, "/beyond-reserve")));
  ASSERT_TRUE(other.until([&] { return other.body(1) && other.find(0x3, 3); }));
  EXPECT_EQ(*other.body(1), "ok\n");
  EXPECT_EQ(be32(other.find(0x3, 3)->payload), 0x7u) << "not REFUSED_STREAM";
}

// An answer held unread on a connection of its own from `source`: the window kept shut.
class ShutWindow : public H2Client {
 public:
  ShutWindow(const Server& server, const std::string& path, const char* source = nullptr)
      : H2Client(server, setting(0x4, 0), 0, source) {
    taken_ = ok() && send(kSettingsAck + get(1, path)) && until([&] { return find(0x1, 1) || find(0x3, 1); }) &&
             find(0x1, 1) != nullptr;
  }
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

TEST(DashboardServer, AnAddressPastItsShareStillGetsShortAnswersOnItsReserve) {
  // One answer alone may pass the address's share; past it, the address's short answers still
  // pass, on either protocol, and another answer beyond the reserve does not, while another
  // address still gets one.
  ServerLimits limits;
  limits.answer_bytes_per_address = 1u << 20;
  Server server(limits);
  ShutWindow holder(server, "/medium");
  ASSERT_TRUE(holder.taken());

  EXPECT_EQ(fetch_http1(server, "/health").first, "HTTP/1.1 200 OK");
  EXPECT_EQ(fetch_http1(server, "/beyond-reserve").first, "HTTP/1.1 503 Service Unavailable");
  H2Client same(server);
  ASSERT_TRUE(same.ok());
  ASSERT_TRUE(same.send(kSettingsAck + get(1, "/health") + get(3, "/beyond-reserve")));
  ASSERT_TRUE(same.until([&] { return same.body(1) && same.find(0x3, 3); }));
  EXPECT_EQ(*same.body(1), "ok\n");
  EXPECT_EQ(be32(same.find(0x3, 3)->payload), 0x7u) << "not REFUSED_STREAM";
  EXPECT_EQ(fetch_http1(server, "/beyond-reserve", "127.0.0.2").first, "HTTP/1.1 200 OK");
}

TEST(DashboardServer, ShortAnswersCountInTheirAddresssShare) {
  // Five connections of one address ask for 100 short answers each and never open their
  // windows: counted in the address's share, what they hold stays within it and one reserve,
  // and the total is left for another address's answer.
  ServerLimits limits;
  limits.answer_bytes_total = 2u << 20;
  limits.answer_bytes_per_address = 512u << 10;
  Server server(limits);
  std::string asks = kSettingsAck;
  for (std::uint32_t i = 0; i < 100; ++i) asks += get(2 * i + 1, "/short");
  std::vector<std::unique_ptr<H2Client>> holders;
  std::size_t taken = 0, refused = 0;
  for (int c = 0; c < 5; ++c) {
    holders.push_back(std::make_unique<H2Client>(server, setting(0x4, 0)));
    auto& h = *holders.back();
    ASSERT_TRUE(h.ok() && h.send(asks));
    ASSERT_TRUE(h.until([&] { return h.count(0x1) + h.count(0x3) == 100; })) << "connection " << c;
    taken += h.count(0x1);
    refused += h.count(0x3);
  }
  EXPECT_LE(taken * kShort, limits.answer_bytes_per_address + limits.answer_bytes_reserve);
  EXPECT_GT(refused, 0u);
  EXPECT_LE(server.answer_bytes_held(), limits.answer_bytes_per_address + limits.answer_bytes_reserve);
  EXPECT_EQ(fetch_http1(server, "/beyond-reserve", "127.0.0.2").first, "HTTP/1.1 200 OK");
}

TEST(DashboardServer, AnAnswerTheTotalRefusesGivesItsAddressShareBack) {
  // Another address holds more than the whole total, so that this address's answers are
  // refused there, each after its share took it: given back, the share still takes the same
  // answer once the total is free. Kept, two refusals would leave it too little.
  ServerLimits limits;
  limits.answer_bytes_total = 10u << 20;
  limits.answer_bytes_per_address = kMedium + kMedium / 2;
  Server server(limits);
  auto holder = std::make_unique<ShutWindow>(server, "/large", "127.0.0.3");
  ASSERT_TRUE(holder->taken());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fetch_http1(server, "/medium").first, "HTTP/1.1 503 Service Unavailable");
    H2Client c(server);
    ASSERT_TRUE(c.ok() && c.send(kSettingsAck + get(1, "/medium")));
    ASSERT_TRUE(c.until([&] { return c.find(0x3, 1) || c.find(0x1, 1); }));
    ASSERT_NE(c.find(0x3, 1), nullptr) << "taken past the total";
    EXPECT_EQ(be32(c.find(0x3, 1)->payload), 0x7u) << "not REFUSED_STREAM";
  }
  holder.reset();
  ASSERT_TRUE(quorvane::testing::eventually([&] { return server.answer_bytes_held() == 0; }));
  for (const auto protocol : {SlowReader::Protocol::Http1, SlowReader::Protocol::Http2}) {
    SCOPED_TRACE(protocol == SlowReader::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    SlowReader reader(server, protocol);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.read_to_end(), kMedium);
  }
}

// A floor of 64 KiB/s over 1 s windows, with the default idle time of 30 s: a client let go
// within seconds was let go for its pace, never for standing still.
ServerLimits floor_limits() {
  ServerLimits limits;
  limits.drain_floor = 64u << 10;
  limits.drain_window = std::chrono::seconds(1);
  return limits;
}

TEST(DashboardServer, ClientTakingItsAnswerBelowTheFloorIsClosedAndItsAnswerGoesBack) {
  // Through the socket, 1 KiB every 100 ms (10 KiB/s) on either protocol; or over HTTP/2 a
  // window opened a byte at a time, 20 times a second, each byte taken at once. What the
  // server's kernel already holds still reaches the reader after the server let it go, so the
  // reader reads on while the server is watched.
  Server server(floor_limits());
  const auto let_go = [&] { return server.open_connections() == 0 && server.answer_bytes_held() == 0; };
  for (const auto protocol : {SlowReader::Protocol::Http1, SlowReader::Protocol::Http2}) {
    SCOPED_TRACE(protocol == SlowReader::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    SlowReader reader(server, protocol, 1024, std::chrono::milliseconds(100));
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(quorvane::testing::eventually([&] { return server.answer_bytes_held() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    while (!let_go() && std::chrono::steady_clock::now() - start < std::chrono::seconds(15) &&
           reader.read_slowly(std::chrono::milliseconds(200))) {
    }
    EXPECT_TRUE(let_go()) << "still served after 15 s";
  }
  SCOPED_TRACE("HTTP/2 window");
  H2Client c(server, setting(0x4, 0));
  ASSERT_TRUE(c.ok() && c.send(kSettingsAck + get(1, "/medium")));
  ASSERT_TRUE(c.until([&] { return c.find(0x1, 1) != nullptr; }));
  const auto start = std::chrono::steady_clock::now();
  while (!c.closed() && !c.find(0x7, 0) && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    if (!c.send(window_update(0, 1) + window_update(1, 1))) break;
    c.pump(50);
  }
  EXPECT_TRUE(c.closed() || c.find(0x7, 0)) << "still open after 15 s";
  EXPECT_GT(c.count(0x0), 0u) << "no byte of the answer came";
  EXPECT_TRUE(quorvane::testing::eventually(let_go));
}

TEST(DashboardServer, Http1FloorIsJudgedFromEachAnswerNotFromBeforeTheClientsPause) {
  // A kept-alive client takes a short answer, pauses for a window and a half, then asks for a
  // large answer and reads it at three times the floor. The connection held nothing while the
  // client paused: judged from the short answer on, the pause would leave the large answer's
  // first look far short of a window's worth, and the client would be cut at once.
  ServerLimits limits;
  limits.drain_floor = 256u << 10;
  limits.drain_window = std::chrono::seconds(1);
  Server server(limits);
  SlowReader reader(server, SlowReader::Protocol::Http1, 8 << 10, std::chrono::milliseconds(10),
                    std::chrono::milliseconds(1500));
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader.read_slowly(std::chrono::seconds(3))) << "closed while the client read at three times the floor";
  // What the server's kernel holds would still reach a reader the server let go.
  EXPECT_EQ(server.open_connections(), 1u) << "the server let the client go";
  EXPECT_EQ(reader.read_to_end(), kMedium);
}

TEST(DashboardServer, Http2BytesThatCarryNoAnswerDoNotCountTowardTheFloor) {
  // The server writes its client far more than the floor's worth while next to nothing of the
  // answers passes: PING answers to a client that pings without pause, or the heads of DATA
  // frames a byte long, on streams whose windows open a byte at a time. Counted as passed, they
  // would keep a reader as slow as that connected for as long as it likes.
  struct Case {
    const char* what;
    std::uint32_t streams;  // each asking for `path`, its window opened a byte at every step
    const char* path;
    int pings;  // at every step
  };
  const Case cases[] = {
      // 20 steps a second: about 10 KB/s of PING answers, 20 B/s of the answer.
      {"PING answers", 1, "/medium", 30},
      // 90 DATA frames a step: about 16 KB/s of frame heads, 1.8 KB/s of the answers.
      {"DATA frame heads", 90, "/beyond-reserve", 0},
  };
  ServerLimits limits;
  limits.drain_floor = 4u << 10;
  limits.drain_window = std::chrono::seconds(1);
  Server server(limits);
  const auto let_go = [&] { return server.open_connections() == 0 && server.answer_bytes_held() == 0; };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    H2Client c(server, setting(0x4, 0));
    std::string asks = kSettingsAck, step;
    for (std::uint32_t i = 0; i < cs.streams; ++i) {
      asks += get(2 * i + 1, cs.path);
      step += window_update(2 * i + 1, 1);
    }
    step += window_update(0, cs.streams);
    for (int i = 0; i < cs.pings; ++i) step += frame(0x6, 0, 0, "pingpong");
    ASSERT_TRUE(c.ok() && c.send(asks));
    ASSERT_TRUE(c.until([&] { return c.find(0x1, 1) != nullptr; }));
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; !c.closed() && !c.find(0x7, 0) && next - start < std::chrono::seconds(15);) {
      if (!c.send(step)) break;
      next += std::chrono::milliseconds(50);
      while (std::chrono::steady_clock::now() < next && c.pump(10)) {
      }
    }
    EXPECT_TRUE(c.closed() || c.find(0x7, 0)) << "still open after 15 s";
    EXPECT_GT(c.count(0x0), 0u) << "no byte of the answers came";
    if (cs.pings > 0) {
      EXPECT_GT(c.count(0x6, 0x1), 0u) << "no PING was answered";
    }
    EXPECT_TRUE(quorvane::testing::eventually(let_go));
  }
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(code >> shift);
  return frame(0x3, 0, stream, p);
}

TEST(DashboardServer, Http2BuildsNoAnswerForAStreamResetRightBehindItsRequest) {
  Server server(ServerLimits{});
  H2Client c(server);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(kSettingsAck));
  ASSERT_TRUE(c.until([&] { return c.find(0x4, 0) != nullptr; }));
  counted_answers = 0;
  // One write, which the server takes in whole before it builds anything.
  std::string burst;
  for (std::uint32_t id = 1; id < 100; id += 2) burst += get(id, "/counted") + rst_stream(id, 0x8);
  ASSERT_TRUE(c.send(burst + get(101, "/health")));
  ASSERT_TRUE(c.until([&] { return c.body(101).has_value(); }));
  EXPECT_EQ(counted_answers.load(), 0);
  for (std::uint32_t id = 1; id < 100; id += 2) {
    EXPECT_EQ(c.find(0x1, id), nullptr) << id;
  }
  // The count does see an answer built.
  ASSERT_TRUE(c.send(get(103, "/counted")));
  ASSERT_TRUE(c.until([&] { return c.body(103).has_value(); }));
  EXPECT_EQ(counted_answers.load(), 1);
}

// A head time of 1 s, well inside the idle time, and pieces trickled 300 ms apart.
ServerLimits short_head() {
  ServerLimits limits;
  limits.head = std::chrono::seconds(1);
  limits.idle = std::chrono::seconds(10);
  return limits;
}
constexpr auto kTrickle = std::chrono::milliseconds(300);

std::vector<std::string> bytes_of(const std::string& s) {
  std::vector<std::string> out;
  for (char ch : s) out.emplace_back(1, ch);
  return out;
}

TEST(DashboardServer, Http2FrameOrHeaderBlockTrickledPastTheHeadTimeEndsTheConnection) {
  // A header block in seven CONTINUATION frames, each whole (nghttp2 itself ends a connection
  // at its eighth): GET /health, then a filler field.
  const std::string block = std::string("\x82\x86\x04\x07/health\x01\x01t\x00\x03x-a\x10", 20) + std::string(16, 'b');
  std::vector<std::string> continuations;
  for (std::size_t at = 2, part = 5; at < block.size(); at += part) {
    continuations.push_back(frame(0x9, at + part >= block.size() ? 0x4 : 0, 1, block.substr(at, part)));
  }
  const std::string six_settings = setting(0x1, 4096) + setting(0x2, 0) + setting(0x3, 100) + setting(0x4, 65535) +
                                   setting(0x5, 16384) + setting(0x6, 16384);
  struct Case {
    const char* what;
    std::string at_once;
    std::vector<std::string> trickled;  // in all, several head times
    std::chrono::milliseconds every;
  };
  const Case cases[] = {
      {"the first SETTINGS", "", bytes_of(frame(0x4, 0, 0, six_settings)), kTrickle},
      {"a PING frame", frame(0x4, 0, 0, "") + kSettingsAck, bytes_of(frame(0x6, 0, 0, "12345678")), kTrickle},
      {"a header block in CONTINUATION frames", frame(0x4, 0, 0, "") + kSettingsAck + frame(0x1, 0x1, 1, block.substr(0, 2)),
       continuations, std::chrono::milliseconds(1000)},
  };
  Server server(short_head());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Client client(server, std::nullopt);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(c.at_once));
    const auto sent = client.trickle(c.trickled, c.every);
    EXPECT_LT(sent, c.trickled.size()) << "the server waited for every piece";
    client.until([] { return false; });
    ASSERT_TRUE(client.closed());
    ASSERT_FALSE(client.frames.empty());
    EXPECT_EQ(client.frames.back().type, 0x7) << "the last frame before the close is not a GOAWAY";
  }
}

TEST(DashboardServer, Http2RequestBodyTrickledPastTheHeadTimeIsResetAndTheConnectionServesOthers) {
  Server server(short_head());
  H2Client c(server);
  ASSERT_TRUE(c.ok());
  // A request whose body comes one byte a frame, while another request on the connection is served.
  ASSERT_TRUE(c.send(kSettingsAck + frame(0x1, 0x4, 1, "\x83\x86\x04\x07/health\x01\x01t") + get(3, "/health")));
  std::vector<std::string> body(20, frame(0x0, 0, 1, "x"));
  const auto sent = c.trickle(body, kTrickle, [&] { return c.find(0x3, 1) != nullptr; });
  EXPECT_LT(sent, body.size()) << "the server waited for every piece";
  ASSERT_NE(c.find(0x3, 1), nullptr) << "the trickled request was not reset";
  EXPECT_EQ(be32(c.find(0x3, 1)->payload), 0x8u) << "not CANCEL";
  EXPECT_EQ(c.find(0x1, 1), nullptr) << "the trickled request was answered";
  ASSERT_EQ(c.body(3), "ok\n");
  ASSERT_TRUE(c.send(get(5, "/health")));
  ASSERT_TRUE(c.until([&] { return c.body(5).has_value(); }));
  EXPECT_EQ(*c.body(5), "ok\n");
  EXPECT_EQ(c.find(0x7, 0), nullptr) << "the connection was ended";
}

TEST(DashboardServer, Http2KeepsEveryByteReadWhileRequestsFallDue) {
  // Unfinished requests fall due every 10 ms on each connection of a busy multi-threaded
  // server, so a due time often comes while the bytes of the next frames are arriving; none of
  // those bytes may go missing, whole or split across writes.
  constexpr std::size_t kConns = 64;
  auto limits = short_head();
  limits.per_address = kConns;
  // Room for the unfinished requests of a whole head time beside the GETs.
  limits.h2_streams = 1000;
  Server server(limits, 4);
  // Every other connection splits each turn's frames across two writes, the second on its next turn.
  const auto conns = h2::run_busy_connections(server.port(), kConns,
                                                       {.busy_for = std::chrono::milliseconds(2200),
                                                        .threads = 4,
                                                        .unfinished = h2::Unfinished::Every,
                                                        .unfinished_every = std::chrono::milliseconds(10),
                                                        .split = h2::Split::EveryOther});
  std::size_t broken = 0, resets = 0, pings = 0, gets = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    resets += c.resets;
    pings += c.pings_sent;
    gets += c.gets_sent;
    if (!c.broken()) continue;
    ++broken;
    ADD_FAILURE() << "connection " << i << (i % 2 ? " (split frames)" : "") << ": " << c.pings_acked << " of "
                  << c.pings_sent << " PINGs acked, " << c.gets.size() << " of " << c.gets_sent
                  << " GETs unanswered" << (c.goaway ? ", GOAWAY" : "") << (c.closed ? ", closed" : "");
  }
  EXPECT_EQ(broken, 0u) << "of " << conns.size() << " connections";
  // The run did what it is for: requests fell due and were reset amid the traffic.
  EXPECT_GT(resets, kConns * 10) << pings << " PINGs, " << gets << " GETs";
}

TEST(DashboardServer, Http2HeadTimeRunningOutEndsTheWaitOfAConnectionGoneSilent) {
  // The server already waits on this connection, for up to its idle time, when the client
  // begins something it never finishes and falls silent: only the head time, far nearer, can
  // end that wait in the ten seconds a client waits for a frame. A connection that serves on
  // meets that wait again with every request it leaves unfinished, each with a later head time
  // than the one whose alarm went before.
  ServerLimits limits;
  limits.head = std::chrono::seconds(1);
  limits.idle = std::chrono::seconds(120);
  struct Case {
    const char* what;
    std::vector<std::string> unfinished;  // sent one at a time, each once the one before was reset
    bool connection_ends;  // else each stream alone is reset (CANCEL) and the connection serves on
  };
  const Case cases[] = {
      {"requests whose END_STREAM never comes, one after another",
       {frame(0x1, 0x4, 1, kGetHealthBlock), frame(0x1, 0x4, 3, kGetHealthBlock), frame(0x1, 0x4, 5, kGetHealthBlock)},
       false},
      {"a frame cut short", {frame(0x6, 0, 0, "cut shor").substr(0, 12)}, true},
  };
  Server server(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Client client(server);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(kSettingsAck));
    const auto pings_answered = [&] {
      return std::count_if(client.frames.begin(), client.frames.end(), [](const Frame& f) { return f.type == 0x6; });
    };
    std::uint32_t stream = 1;
    for (const auto& unfinished : c.unfinished) {
      SCOPED_TRACE("stream " + std::to_string(stream));
      // A PING answered: the server has taken in everything before and waits.
      const auto answered = pings_answered();
      ASSERT_TRUE(client.send(frame(0x6, 0, 0, "waiting?")));
      ASSERT_TRUE(client.until([&] { return pings_answered() > answered; })) << "the PING was not answered";
      ASSERT_TRUE(client.send(unfinished));
      if (c.connection_ends) {
        client.until([] { return false; });
        ASSERT_TRUE(client.closed()) << "the connection outlived its head time";
        ASSERT_FALSE(client.frames.empty());
        EXPECT_EQ(client.frames.back().type, 0x7) << "the last frame before the close is not a GOAWAY";
        break;
      }
      ASSERT_TRUE(client.until([&] { return client.find(0x3, stream) != nullptr; })) << "the request was not reset";
      EXPECT_EQ(be32(client.find(0x3, stream)->payload), 0x8u) << "not CANCEL";
      stream += 2;
    }
    if (c.connection_ends) continue;
    ASSERT_TRUE(client.send(get(stream, "/health")));
    ASSERT_TRUE(client.until([&] { return client.body(stream).has_value(); }));
    EXPECT_EQ(client.body(stream), "ok\n");
    EXPECT_EQ(client.find(0x7, 0), nullptr) << "the connection was ended";
  }
}

TEST(DashboardServer, Http2RequestBegunPastTheHeadTimeIntoTheConnectionHasItsOwnHeadTime) {
  // The request's time counts from its own first frame, not from the connection's first.
  Server server(short_head());
  H2Client c(server);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(kSettingsAck + get(1, "/health")));
  ASSERT_TRUE(c.until([&] { return c.body(1).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // A request whose last frame comes in a later write, well within its own head time.
  ASSERT_TRUE(c.send(frame(0x1, 0x4, 3, "\x82\x86\x04\x07/health\x01\x01t")));
  c.trickle({frame(0x0, 0, 3, "x")}, std::chrono::milliseconds(200));
  ASSERT_TRUE(c.send(frame(0x0, 0x1, 3, "y")));
  ASSERT_TRUE(c.until([&] { return c.body(3).has_value() || c.find(0x3, 3); }));
  EXPECT_EQ(c.find(0x3, 3), nullptr) << "the request was reset";
  EXPECT_EQ(c.body(3), "ok\n");
  EXPECT_EQ(c.find(0x7, 0), nullptr) << "the connection was ended";
}

TEST(DashboardServer, AnswerThatCannotBeBuiltGivesItsBytesBackAndItsConnectionGoesOn) {
  // The total takes one /medium answer at a time: the next one fits only once the bytes of the
  // one that could not be built have come back.
  ServerLimits limits;
  limits.answer_bytes_total = kMedium + kMedium / 2;
  Server server(limits);
  struct Case {
    const char* path;
    bool http2;
  };
  const Case cases[] = {
      {"/overlong-type", false},
      {"/overlong-allow", false},
      {"/overlong-type", true},
      {"/overlong-allow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.http2 ? " over HTTP/2" : " over HTTP/1.1"));
    // The request that cannot be answered, then one on the same connection that can.
    if (c.http2) {
      H2Client client(server);
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.send(kSettingsAck + get(1, c.path) + get(3, "/health")));
      ASSERT_TRUE(client.until([&] { return client.body(3).has_value(); }));
      EXPECT_EQ(client.body(3), "ok\n");
      EXPECT_EQ(client.find(0x1, 1), nullptr) << "an answer began";
      ASSERT_NE(client.find(0x3, 1), nullptr) << "the stream was not reset";
      EXPECT_EQ(be32(client.find(0x3, 1)->payload), 0x2u) << "not INTERNAL_ERROR";
    } else {
      const int fd = server.connect();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                                   "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
      const auto got = read_answer(fd);
      ::close(fd);
      EXPECT_EQ(got.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("built\nHTTP/1.1 200 OK\r\n"), std::string::npos) << got;
    }
    const auto [next, next_bytes] = fetch_http1(server, "/medium");
    EXPECT_EQ(next, "HTTP/1.1 200 OK");
    EXPECT_EQ(next_bytes, kMedium);
  }
  // Every connection is counted closed, and no answer byte stays held.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_EQ(server.answer_bytes_held(), 0u);
}

TEST(DashboardServer, Http2ConnectionWaitingForItsClientGetsTheGoawayWhenTheShutdownComes) {
  // Nothing but the shutdown can end the server's wait here: the client sends nothing more, and
  // the head and idle times are far beyond the ten seconds a client waits for a frame.
  ServerLimits limits;
  limits.head = std::chrono::seconds(120);
  limits.idle = std::chrono::seconds(120);
  struct Case {
    const char* what;
    std::string request;     // sent before the shutdown
    std::uint32_t last;      // the last stream the GOAWAY says the server takes
    std::string completion;  // sent after the GOAWAY; its request is answered all the same
  };
  const Case cases[] = {
      {"no stream open", "", 0, ""},
      {"a request still arriving", frame(0x1, 0x4, 1, kGetHealthBlock), 1, frame(0x0, 0x1, 1, "")},
  };
  Server server(limits);
  std::vector<std::unique_ptr<H2Client>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clients.push_back(std::make_unique<H2Client>(server));
    auto& client = *clients.back();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(kSettingsAck + c.request));
    // Its SETTINGS and a PING answered: the server has taken in all of the above and waits.
    ASSERT_TRUE(client.send(frame(0x6, 0, 0, "waiting?")));
    ASSERT_TRUE(client.until([&] { return client.find(0x6, 0) != nullptr; })) << "the PING was not answered";
  }
  server.cancel();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& client = *clients[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.until([&] { return client.find(0x7, 0) != nullptr; })) << "no GOAWAY after the shutdown";
    const auto& goaway = client.find(0x7, 0)->payload;
    ASSERT_GE(goaway.size(), 8u);
    EXPECT_EQ(be32(goaway) & 0x7fffffffu, c.last);
    EXPECT_EQ(be32(goaway.substr(4)), 0u) << "not NO_ERROR";
    if (c.last > 0) {
      ASSERT_TRUE(client.send(c.completion));
      ASSERT_TRUE(client.until([&] { return client.body(c.last).has_value(); })) << "the request was not answered";
      EXPECT_EQ(client.body(c.last), "ok\n");
    }
    client.until([] { return false; });
    EXPECT_TRUE(client.closed()) << "the server kept the connection open";
  }
}

TEST(DashboardServer, Http2ConnectionThatAlwaysHasFramesToSendGetsTheGoawayWhenTheShutdownComes) {
  // Windows open as wide as they go and a client that reads on: the server has frames to send
  // at every turn until the whole answer is out. The shutdown, come 1 MiB into the answer, is
  // told (GOAWAY) before the answer's end, far beyond what the sockets' buffers hold; the
  // stream already open is still answered in full.
  Server server(ServerLimits{});
  H2Client c(server, setting(0x4, 0x7fffffff), 256 * 1024);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(kSettingsAck + window_update(0, 0x7fffffff - 65535) + get(1, "/large")));
  const auto received = [&] {
    std::size_t n = 0;
    for (const auto& f : c.frames) n += f.type == 0x0 && f.stream == 1 ? f.payload.size() : 0;
    return n;
  };
  ASSERT_TRUE(c.until([&] { return received() >= (1u << 20); }));
  server.cancel();
  const auto ended = [&] {
    return std::any_of(c.frames.begin(), c.frames.end(), [](const Frame& f) { return f.type == 0x0 && (f.flags & 0x1); });
  };
  ASSERT_TRUE(c.until(ended)) << "the answer did not end";
  EXPECT_EQ(c.body(1)->size(), kLarge);
  const auto goaway = c.find(0x7, 0);
  ASSERT_NE(goaway, nullptr) << "no GOAWAY before the answer's end";
  EXPECT_EQ(be32(goaway->payload) & 0x7fffffffu, 1u);
  std::size_t before = 0;
  for (const auto* f = c.frames.data(); f != goaway; ++f) before += f->type == 0x0 ? f->payload.size() : 0;
  EXPECT_LT(before, kLarge / 2) << "the GOAWAY came late";
}

TEST(DashboardServer, Http2ConnectionLeavesNoWatchBehindHoweverItsServingEnds) {
  // Each HTTP/2 connection watches the shutdown token and arms a timer while it serves; whatever
  // ends its serving, both go with it. Left behind, the watch would hold its place among the
  // token's waiters until the server's shutdown, and either would hold the connection's place
  // among the server's open connections: one more for every such connection.
  struct Case {
    const char* what;
    std::string request;  // on stream 1
    std::string ending;   // sent once the request has been answered
  };
  const std::string goaway = frame(0x7, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8));
  const Case cases[] = {
      {"the client says GOAWAY once answered", get(1, "/health"), goaway},
      {"an allocation fails while the answer's frame is built", get(1, "/fails-once-built"), ""},
  };
  Server server(ServerLimits{});
  // Once a connection has been served and closed, the accept loop waits for the next one.
  ASSERT_EQ(fetch_http1(server, "/health").first, "HTTP/1.1 200 OK");
  ASSERT_TRUE(quorvane::testing::eventually([&] { return server.open_connections() == 0; }));
  const auto before = server.shutdown_waiters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Client client(server);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(kSettingsAck + frame(0x6, 0, 0, "serving?")));
    ASSERT_TRUE(client.until([&] { return client.find(0x6, 0) != nullptr; })) << "the PING was not answered";
    ASSERT_TRUE(quorvane::testing::eventually([&] { return server.shutdown_waiters() == before + 1; }))
        << "the connection's watch is not among the token's waiters: " << server.shutdown_waiters();
    ASSERT_TRUE(client.send(c.request));
    // Answered, or the connection gone while its answer was built.
    client.until([&] { return client.body(1).has_value(); });
    if (!c.ending.empty()) {
      ASSERT_EQ(client.body(1), "ok\n");
      ASSERT_TRUE(client.send(c.ending));
    }
    client.until([] { return false; });
    ASSERT_TRUE(client.closed()) << "the server kept the connection open";
    // The connection's place is given back last, once nothing of it is left: its alarm, armed
    // for the idle time while it waited for the request, holds the place until cancelled.
    ASSERT_TRUE(quorvane::testing::eventually([&] { return server.open_connections() == 0; }))
        << "the connection's alarm or watch outlived it";
    EXPECT_EQ(server.shutdown_waiters(), before);
  }
}

TEST(DashboardServer, Http2KeepsEveryByteReadWhenTheShutdownComes) {
  // The shutdown comes while busy connections are sending, some of them frames in two pieces;
  // each has a request still arriving, which the server finishes serving after its GOAWAY, so
  // every byte sent around the shutdown must still be read.
  constexpr std::size_t kConns = 64;
  // The default head time: each request stays open through the busy time, which goes on past
  // the shutdown and can last well beyond a second on a loaded machine (the shutdown waits for
  // every connection to be served first); a request that falls due is reset, as it may be.
  ServerLimits limits;
  limits.per_address = kConns;
  Server server(limits, 4);
  const auto conns = h2::run_busy_connections(server.port(), kConns,
                                              {.busy_for = std::chrono::milliseconds(500),
                                               .threads = 1,
                                               .ping_gap_min = std::chrono::microseconds(200),
                                               .ping_gap_max = std::chrono::microseconds(1000),
                                               .get_one_in = 0,
                                               .request_open_while_busy = true,
                                               .unfinished = h2::Unfinished::Never,
                                               .split = h2::Split::EveryOther,
                                               .seed = 1,
                                               .shutdown = [&] { server.cancel(); },
                                               .shutdown_after = std::chrono::milliseconds(300)});
  std::size_t broken = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    const bool ok = c.pings_acked == c.pings_sent && c.gets.empty() && c.goaway_code == 0u;
    if (ok) continue;
    ++broken;
    ADD_FAILURE() << "connection " << i << (i % 2 ? " (split frames)" : "") << ": " << c.pings_acked << " of "
                  << c.pings_sent << " PINGs acked, request " << (c.gets.empty() ? "answered" : "unanswered")
                  << (c.resets > 0 ? ", request reset" : "")
                  << ", GOAWAY " << (c.goaway_code ? std::to_string(*c.goaway_code) : "missing")
                  << (c.closed ? ", closed" : "");
  }
  EXPECT_EQ(broken, 0u) << "of " << conns.size() << " connections";
}

}  // namespace
}  // namespace quorvane::engine
