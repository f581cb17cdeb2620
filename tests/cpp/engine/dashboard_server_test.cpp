// The observability server's time limits as a client socket sees them, on a server with a short
// idle time and one route whose answer is larger than the kernel's socket buffers.
#include "engine/dashboard_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/test_runtime.h"

namespace quorvane::engine {
namespace {

constexpr std::size_t kLarge = 24u << 20;

server::status::Answer large(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kLarge, 'x'), 200);
}

server::status::Answer health(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text("ok\n", 200);
}

class Server {
 public:
  explicit Server(ServerLimits limits) {
    auto created = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    if (!created.ok()) throw std::runtime_error(created.error());
    runtime_ = *created;
    boost::asio::ip::tcp::acceptor acceptor(runtime_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto ctx = std::make_shared<ServerContext>(server::Router({{"/large", &large}, {"/health", &health}}),
                                               server::AppState{}, token_, limits);
    ctx_ = ctx;
    context_ = rt::test_support::watch_context(*runtime_);
    runtime_->spawn(run_dashboard_server(std::move(acceptor), std::move(ctx)));
  }
  ~Server() { stop(true); }

  // Shuts the server's runtime down and drops it, the shutdown token cancelled first (as an
  // engine's close does) or left alone.
  void stop(bool cancel_first) {
    if (!runtime_) return;
    if (cancel_first) token_.cancel();
    runtime_->shutdown();
    runtime_.reset();
  }
  // What the server's tasks shared, and the io_context they ran on: both gone once stopped.
  bool context_freed() const { return ctx_.expired(); }
  bool runtime_freed() const { return context_.expired(); }

  // A blocking client socket whose every receive gives up after ten seconds.
  int connect(int receive_buffer = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  rt::CancellationToken token_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::weak_ptr<ServerContext> ctx_;
  std::weak_ptr<void> context_;
};

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

ServerLimits short_idle() {
  ServerLimits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::seconds(1);
  return limits;
}

TEST(DashboardServer, Http1ClientReadingALargeAnswerSteadilyGetsAllOfItPastTheIdleTime) {
  Server server(short_idle());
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

// HTTP/2 frames, written and read by hand.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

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

}  // namespace
}  // namespace quorvane::engine
