// HTTP/2 connections that keep sending while their unfinished requests fall due: how many of 200
// lose a frame (a PING never acknowledged, a GET never answered, a GOAWAY), goal 0 in every run.
//
// The server runs in this process on a runtime of its own (as many workers as CPUs, as an engine
// has), with a head time of 1 s and room for 200 connections from one address. Each connection
// sends a PING every 1-3 ms and a GET /health after about one PING in eight, and opens unfinished
// requests (HEADERS without END_STREAM) that the server resets once they fall due:
//   every 50 ms      a due time every 50 ms from the first second on
//   every 50 ms, split   the same, each turn's frames written in two TCP pieces
//   once             a single due time per connection
//   never            the control: no request falls due
// After 4 s of this every connection goes quiet until all it sent has come back, or 3 s pass.
//
//   build/release/bench/h2_due_times_bench [connections]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "engine/dashboard_server.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

server::status::Answer health(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text("ok\n", 200);
}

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

// :method GET, :scheme http, :path /health, :authority t.
const std::string kGetBlock = "\x82\x86\x04\x07/health\x01\x01t";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Conn {
  int fd = -1;
  std::string out, tail, in;
  std::uint64_t pings_sent = 0, pings_acked = 0;
  std::uint32_t next_stream = 1;
  std::vector<std::uint32_t> gets;  // sent and not yet answered
  std::size_t resets = 0;
  bool goaway = false, closed = false;
  Clock::time_point next_ping{}, next_unfinished{};

  bool broken() const { return goaway || closed || pings_acked != pings_sent || !gets.empty(); }
  bool waiting() const { return pings_acked != pings_sent || !gets.empty(); }

  void flush() {
    while (!out.empty() && !closed) {
      const auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return;
      }
      out.erase(0, static_cast<std::size_t>(n));
    }
  }
  void take_in() {
    char buf[65536];
    while (!closed) {
      const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (in.size() - at >= 9) {
      const auto byte = [&](std::size_t i) { return std::size_t{static_cast<std::uint8_t>(in[at + i])}; };
      const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (in.size() - at < 9 + len) break;
      const auto type = byte(3), flags = byte(4);
      const auto stream = static_cast<std::uint32_t>(((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8));
      if (type == 0x6 && (flags & 0x1)) ++pings_acked;
      if (type == 0x7) goaway = true;
      if (type == 0x3) ++resets;
      if ((type == 0x0 || type == 0x1) && (flags & 0x1)) std::erase(gets, stream);
      at += 9 + len;
    }
    in.erase(0, at);
  }
};

enum class Due { Every50ms, Once, Never };

struct Variant {
  const char* what;
  Due due;
  bool split;
};

struct Outcome {
  std::size_t broken = 0, lost_pings = 0, unanswered = 0, goaways = 0, resets = 0;
  std::uint64_t pings = 0;
};

Outcome run(std::uint16_t port, std::size_t count, const Variant& v) {
  std::vector<Conn> conns(count);
  for (auto& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      c.closed = true;
      continue;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.out = std::string(kPreface) + frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "");
  }
  const auto start = Clock::now();
  const auto busy_until = start + std::chrono::seconds(4);
  constexpr std::size_t kThreads = 4;
  auto drive = [&](std::size_t first) {
    std::mt19937 random(static_cast<unsigned>(first + 1));
    for (std::size_t i = first; i < count; i += kThreads) {
      auto& c = conns[i];
      c.next_ping = start;
      // Spread over the first 50 ms, so that due times do not all come at once.
      c.next_unfinished = start + std::chrono::microseconds(random() % 50000);
    }
    std::vector<pollfd> polled;
    for (bool busy = true;;) {
      const auto now = Clock::now();
      if (busy && now >= busy_until) {
        busy = false;
        for (std::size_t i = first; i < count; i += kThreads) {
          conns[i].out += conns[i].tail;
          conns[i].tail.clear();
        }
      }
      bool waiting = false;
      polled.clear();
      for (std::size_t i = first; i < count; i += kThreads) {
        auto& c = conns[i];
        if (c.closed) continue;
        if (busy && now >= c.next_ping) {
          c.next_ping = now + std::chrono::microseconds(1000 + random() % 2000);
          c.out += c.tail;
          c.tail.clear();
          std::string counter(8, '\0');
          for (int b = 0; b < 8; ++b) counter[b] = static_cast<char>(c.pings_sent >> (56 - 8 * b));
          std::string f = frame(0x6, 0, 0, counter);
          ++c.pings_sent;
          if (random() % 8 == 0) {
            f += frame(0x1, 0x1 | 0x4, c.next_stream, kGetBlock);
            c.gets.push_back(c.next_stream);
            c.next_stream += 2;
          }
          if (v.due != Due::Never && now >= c.next_unfinished) {
            f += frame(0x1, 0x4, c.next_stream, kGetBlock);
            c.next_stream += 2;
            c.next_unfinished = v.due == Due::Once ? Clock::time_point::max() : now + std::chrono::milliseconds(50);
          }
          if (v.split) {
            const auto cut = 1 + random() % (f.size() - 1);
            c.tail = f.substr(cut);
            f.resize(cut);
          }
          c.out += f;
        }
        c.flush();
        waiting = waiting || c.waiting();
        polled.push_back({c.fd, POLLIN, 0});
      }
      if (!busy && (!waiting || now > busy_until + std::chrono::seconds(3))) break;
      ::poll(polled.data(), polled.size(), 1);
      for (std::size_t i = first; i < count; i += kThreads) {
        if (!conns[i].closed) conns[i].take_in();
      }
    }
  };
  std::vector<std::thread> drivers;
  for (std::size_t t = 0; t < kThreads; ++t) drivers.emplace_back(drive, t);
  for (auto& d : drivers) d.join();
  Outcome o;
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
    o.broken += c.broken();
    o.lost_pings += c.pings_sent - c.pings_acked;
    o.unanswered += c.gets.size();
    o.goaways += c.goaway;
    o.resets += c.resets;
    o.pings += c.pings_sent;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  auto created = rt::Runtime::create(rt::RuntimeOptions{});
  if (!created.ok()) {
    std::fprintf(stderr, "runtime: %s\n", created.error().c_str());
    return 1;
  }
  auto runtime = *created;
  boost::asio::ip::tcp::acceptor acceptor(runtime->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  engine::ServerLimits limits;
  limits.head = std::chrono::seconds(1);
  limits.per_address = count;
  limits.connections = count + 16;
  rt::CancellationToken token;
  auto ctx = std::make_shared<engine::ServerContext>(server::Router({{"/health", &health}}), server::AppState{}, token,
                                                     limits);
  runtime->spawn(engine::run_dashboard_server(std::move(acceptor), ctx));

  const Variant variants[] = {
      {"a new unfinished stream every 50 ms", Due::Every50ms, false},
      {"every 50 ms, frames in two TCP pieces", Due::Every50ms, true},
      {"one unfinished stream per connection", Due::Once, false},
      {"no unfinished stream (control)", Due::Never, false},
  };
  std::printf("%zu h2c connections, PING every 1-3 ms, head time 1 s, %zu server workers\n", count,
              runtime->metrics().num_workers);
  std::printf("  %-40s %10s %6s %11s %11s %8s %9s %8s\n", "variant", "broken", "goal", "lost PINGs", "unanswered",
              "GOAWAYs", "PINGs", "resets");
  for (const auto& v : variants) {
    const auto o = run(port, count, v);
    std::printf("  %-40s %6zu/%-3zu %6s %11zu %11zu %8zu %9llu %8zu\n", v.what, o.broken, count, "0", o.lost_pings,
                o.unanswered, o.goaways, static_cast<unsigned long long>(o.pings), o.resets);
    std::fflush(stdout);
    // Let the server close what is left of this run before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  token.cancel();
  runtime->shutdown();
  return 0;
}
