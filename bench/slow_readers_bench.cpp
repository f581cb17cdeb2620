// Clients of the dashboard server reading a 27.8 MB answer on loopback, over HTTP/1.1 and over
// HTTP/2 (every window open): how fast a client reading as fast as it can gets it, and which
// clients reading slowly but steadily keep their connection past the idle time.
//
//   fast      each protocol's time for the whole answer, and the process's CPU time for it, the
//             medians of 9 rounds, as ratios of a bare socket's (one blocking send() of the same
//             bytes) in the same rounds
//   --slow    readers at 1, 4, 16 and 48 KB/s (a read every 250 ms) on both protocols, with the
//             server's idle time of 30 s, for 75 s, each on a server of its own: still open, or
//             when the server closed; a reader at 1 KB/s through a 16 KiB receive buffer and one
//             with 1448-byte segments (what a real network's MTU gives; loopback's are 64 KiB);
//             and a reader that stops after 128 KiB, with how long after its last read the server
//             closed
//
// `--listener-option sndbuf=N` or `notsent_lowat=N` sets that option on the listening socket,
// which every accepted socket inherits: the other ways to keep a slow reader's writes completing,
// measured against each other with the same clients.
//
//   --share   four readers at 1 KB/s from one address holding the answer on each protocol, while
//             another address asks for it every half second (answered, or refused for the total)
//             and a third reads it at 64 KB/s
//
//   --floor   three addresses holding the answer far below any real link, each opening its HTTP/2
//             window a byte a second, beside a fourth reading it at 64 KB/s: together they leave no
//             room in the total for another answer. Another address asks for it every second for
//             75 s: when it is first answered, as a share of the 7.7 hours a 1 KB/s reader would
//             hold the answer, when the tricklers were let go, and what the 64 KB/s reader got
//
//   build/release/bench/slow_readers_bench [--slow] [--share] [--floor] [--listener-option NAME=BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "engine/dashboard_server.h"
#include "tests/support/h2_busy_clients.h"
#include "tests/support/loopback_listener.h"

namespace {

using namespace quorvane;
namespace h2 = quorvane::testing::h2;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswer = 27'800'000;

server::status::Answer large(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text(std::string(kAnswer, 'x'), 200);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string setting(std::uint16_t id, std::uint32_t value) {
  std::string s{static_cast<char>(id >> 8), static_cast<char>(id)};
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(value >> shift);
  return s;
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(increment >> shift);
  return h2::frame(0x8, 0, stream, p);
}

enum class Protocol { Http1, Http2 };

std::string request(Protocol p) {
  if (p == Protocol::Http1) return "GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::string block = "\x82\x86\x04\x06/large\x01\x01t";
  return std::string(h2::kPreface) + h2::frame(0x4, 0, 0, setting(0x4, 0x7fffffff)) +
         window_update(0, 0x7fffffff - 65535) + h2::frame(0x4, 0x1, 0, "") + h2::frame(0x1, 0x1 | 0x4, 1, block);
}

// Follows HTTP/2 frames as they arrive: the DATA bytes of stream 1, and whether they ended.
struct H2Data {
  std::string in;
  std::size_t data = 0;
  bool ended = false;
  void take(const char* p, std::size_t n) {
    in.append(p, n);
    std::size_t at = 0;
    while (at + 9 <= in.size()) {
      const std::size_t len = (std::size_t{static_cast<std::uint8_t>(in[at])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(in[at + 1])} << 8) |
                              static_cast<std::uint8_t>(in[at + 2]);
      if (at + 9 + len > in.size()) break;
      if (in[at + 3] == 0 && (h2::be32(std::string_view(in).substr(at + 5)) & 0x7fffffffu) == 1) {
        data += len;
        ended = ended || (in[at + 4] & 0x1);
      }
      at += 9 + len;
    }
    in.erase(0, at);
  }
};

// From `source` (a loopback address) when given: another client as the server counts them.
int connect_client(std::uint16_t port, int receive_buffer = 0, int segment = 0, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (segment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      std::abort();
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// The HTTP/1.1 status line of /large from `source`, the answer read as fast as the client can.
std::string status_from(std::uint16_t port, const char* source) {
  const int fd = connect_client(port, 0, 0, source);
  const auto req = request(Protocol::Http1);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
  std::string head;
  std::vector<char> buf(1 << 20);
  while (true) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 64) head.append(buf.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
  }
  ::close(fd);
  return head.substr(0, head.find("\r\n"));
}

// Seconds for the whole answer, read as fast as the client can.
double fetch_fast(std::uint16_t port, Protocol p) {
  const int fd = connect_client(port);
  const auto start = Clock::now();
  const auto req = request(p);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  H2Data frames;
  while (p == Protocol::Http1 || !frames.ended) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (p == Protocol::Http2) frames.take(buf.data(), static_cast<std::size_t>(n));
  }
  const auto took = seconds(Clock::now() - start);
  ::close(fd);
  const auto body = p == Protocol::Http1 ? got : frames.data;
  if (body < kAnswer) {
    std::fprintf(stderr, "a fast reader got %zu bytes\n", body);
    std::abort();
  }
  return took;
}

// Seconds for the same bytes through a bare loopback socket: one blocking send().
double fetch_bare() {
  const auto listener = test_support::listen_on_loopback(4);
  const std::string bytes(kAnswer, 'x');
  std::thread sender([&] {
    const int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const int fd = connect_client(listener.port);
  const auto start = Clock::now();
  std::vector<char> buf(1 << 20);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  const auto took = seconds(Clock::now() - start);
  ::close(fd);
  sender.join();
  ::close(listener.fd);
  return took;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Slow {
  const char* what;
  Protocol protocol;
  std::size_t rate;  // bytes a second
  int receive_buffer = 0, segment = 0;
  std::size_t stop_after = 0;  // stops reading after this many bytes
  const char* source = nullptr;  // the loopback address it comes from, when not 127.0.0.1
  // Outcome.
  std::size_t got = 0;
  double closed_at = -1, last_read = 0;  // seconds from the request; -1: still open at the end
};

// Reads at `s.rate` (a read every 250 ms) for `for_how_long`, watching `open`, the reader's own
// server's count of open connections: the client cannot see the close behind the megabytes the
// server's kernel still holds for it.
void read_slowly(std::uint16_t port, const std::atomic<std::size_t>& open, Slow& s, Clock::duration for_how_long) {
  const int fd = connect_client(port, s.receive_buffer, s.segment, s.source);
  const auto req = request(s.protocol);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const auto start = Clock::now();
  const auto tick = std::chrono::milliseconds(250);
  const std::size_t step = std::max<std::size_t>(s.rate / 4, 1);
  std::vector<char> buf(step);
  for (auto next = start + tick; Clock::now() - start < for_how_long; next += tick) {
    std::this_thread::sleep_until(next);
    if (open.load() == 0) {
      s.closed_at = seconds(Clock::now() - start);
      break;
    }
    if (s.stop_after > 0 && s.got >= s.stop_after) continue;
    const auto n = ::recv(fd, buf.data(), step, MSG_DONTWAIT);
    if (n > 0) {
      s.got += static_cast<std::size_t>(n);
      s.last_read = seconds(Clock::now() - start);
    }
  }
  ::close(fd);
}

// The server, in this process, with its defaults, and the listening socket's option if any.
struct Bench {
  std::shared_ptr<rt::Runtime> runtime;
  rt::CancellationToken token;
  std::uint16_t port = 0;
  std::shared_ptr<engine::ServerContext> ctx;

  Bench(int option_level, int option, int value) {
    auto created = rt::Runtime::create(rt::RuntimeOptions{});
    if (!created.ok()) std::abort();
    runtime = *created;
    boost::asio::ip::tcp::acceptor acceptor(runtime->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (option != 0) ::setsockopt(acceptor.native_handle(), option_level, option, &value, sizeof value);
    port = acceptor.local_endpoint().port();
    engine::ServerLimits limits;
    ctx = std::make_shared<engine::ServerContext>(server::Router({{"/large", &large}}), server::AppState{}, token,
                                                  limits);
    runtime->spawn(engine::run_dashboard_server(std::move(acceptor), ctx));
  }
  ~Bench() {
    token.cancel();
    runtime->shutdown();
  }
};

// Four readers of one address at 1 KB/s, each holding a 27.8 MB answer (more than the 128 MiB
// total can take beside a fifth), and another address asking for the same answer meanwhile: how
// many of its requests are answered, and whether a reader at 64 KB/s from a third address keeps
// getting its answer.
int share_of_one_address(int level, int option, int value) {
  std::printf("27.8 MB answer on loopback, default limits, listener option set: %s\n", option ? "yes" : "no");
  for (const auto p : {Protocol::Http1, Protocol::Http2}) {
    Bench bench(level, option, value);
    std::vector<Slow> readers(4, Slow{"", p, 1000});
    readers.push_back({"", Protocol::Http1, 64000});
    readers.back().source = "127.0.0.3";
    std::vector<std::thread> threads;
    for (auto& r : readers) {
      threads.emplace_back([&r, &bench] { read_slowly(bench.port, bench.ctx->open, r, std::chrono::seconds(20)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    int answered = 0, asked = 0, health = 0;
    for (; asked < 10; ++asked) {
      if (status_from(bench.port, "127.0.0.2") == "HTTP/1.1 200 OK") ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < 10; ++i) {
      const int fd = connect_client(bench.port);
      const std::string req = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[64] = {};
      if (::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string_view(buf).starts_with("HTTP/1.1 404")) ++health;
      ::close(fd);
    }
    for (auto& t : threads) t.join();
    std::printf("%s slow readers: the other address answered %d of %d (ratio %.2f); 127.0.0.1's short answers %d "
                "of 10; the 64 KB/s reader got %.0f KB/s over 20 s; the slow readers got %zu %zu %zu %zu bytes\n",
                p == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2", answered, asked, double(answered) / asked, health,
                readers[4].got / 20.0 / 1000.0, readers[0].got,
                readers[1].got, readers[2].got, readers[3].got);
    std::fflush(stdout);
  }
  return 0;
}

// Opens its HTTP/2 window to /large a byte a second, taking each byte, until the server closes
// the connection or `for_how_long` has passed; the seconds it was kept, -1 when still open.
double trickle_window(std::uint16_t port, const char* source, Clock::duration for_how_long) {
  const int fd = connect_client(port, 0, 0, source);
  std::string block = "\x82\x86\x04\x06/large\x01\x01t";
  const auto hello = std::string(h2::kPreface) + h2::frame(0x4, 0, 0, setting(0x4, 0)) + h2::frame(0x4, 0x1, 0, "") +
                     h2::frame(0x1, 0x1 | 0x4, 1, block);
  ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  const auto start = Clock::now();
  double closed_at = -1;
  std::vector<char> buf(1 << 16);
  for (auto next = start; Clock::now() - start < for_how_long; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    const auto more = window_update(0, 1) + window_update(1, 1);
    ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
    const auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_at = seconds(Clock::now() - start);
      break;
    }
  }
  ::close(fd);
  return closed_at;
}

int floor_of_slow_readers(int level, int option, int value) {
  std::printf("27.8 MB answer on loopback, default limits, listener option set: %s\n", option ? "yes" : "no");
  Bench bench(level, option, value);
  static constexpr auto kFor = std::chrono::seconds(75);
  Slow steady{"", Protocol::Http1, 64000};
  steady.source = "127.0.0.3";
  // Its server's count of open connections tells nothing of this one reader.
  const std::atomic<std::size_t> never_closed{1};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  threads.emplace_back([&] { read_slowly(bench.port, never_closed, steady, kFor); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const char* trickler_sources[] = {"127.0.0.13", "127.0.0.14", "127.0.0.15"};
  std::vector<double> window_closed(3, -1);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { window_closed[i] = trickle_window(bench.port, trickler_sources[i], kFor); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double first_answered = -1;
  int refused = 0;
  while (Clock::now() - start < kFor) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    if (status_from(bench.port, "127.0.0.2") == "HTTP/1.1 200 OK") {
      first_answered = seconds(Clock::now() - start);
      break;
    }
    ++refused;
    std::this_thread::sleep_until(next);
  }
  // By then only the 64 KB/s reader should still have a connection.
  std::this_thread::sleep_until(start + kFor - std::chrono::seconds(2));
  const auto open_near_end = bench.ctx->open.load();
  for (auto& t : threads) t.join();
  const double hold_at_1kbs = kAnswer / 1000.0;
  std::printf("another address refused %d times, first answered at %.1f s (-1: never in %lld s), ratio %.4f of the "
              "%.1f h a 1 KB/s reader holds the answer\n",
              refused, first_answered, static_cast<long long>(kFor.count()),
              (first_answered < 0 ? seconds(kFor) : first_answered) / hold_at_1kbs, hold_at_1kbs / 3600);
  std::printf("the HTTP/2 window tricklers were let go at %.1f, %.1f and %.1f s (-1: still open)\n", window_closed[0],
              window_closed[1], window_closed[2]);
  std::printf("the 64 KB/s reader got %.1f KB/s over %lld s (%zu bytes); connections open 2 s before the end: %zu\n",
              steady.got / seconds(kFor) / 1000.0, static_cast<long long>(kFor.count()), steady.got, open_near_end);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool slow = false, share = false, floor = false;
  int level = 0, option = 0, value = 0;
  std::string option_name = "none";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--slow") slow = true;
    if (a == "--share") share = true;
    if (a == "--floor") floor = true;
    if (a == "--listener-option" && i + 1 < argc) {
      option_name = argv[++i];
      const auto eq = option_name.find('=');
      value = std::atoi(option_name.c_str() + eq + 1);
      if (option_name.rfind("sndbuf=", 0) == 0) {
        level = SOL_SOCKET;
        option = SO_SNDBUF;
      } else if (option_name.rfind("notsent_lowat=", 0) == 0) {
        level = IPPROTO_TCP;
        option = TCP_NOTSENT_LOWAT;
      } else {
        std::fprintf(stderr, "unknown listener option %s\n", option_name.c_str());
        return 2;
      }
    }
  }
  if (share) return share_of_one_address(level, option, value);
  if (floor) return floor_of_slow_readers(level, option, value);
  Bench bench(level, option, value);
  std::printf("27.8 MB answer on loopback, listener option: %s\n", option_name.c_str());

  // Wall time, and the CPU time of the whole process (server and client), for each fetch.
  std::vector<double> bare, one, two, bare_cpu, one_cpu, two_cpu;
  auto timed = [](auto fetch, std::vector<double>& wall, std::vector<double>& cpu) {
    const auto before = cpu_seconds();
    wall.push_back(fetch());
    cpu.push_back(cpu_seconds() - before);
  };
  for (int round = 0; round < 9; ++round) {
    timed([] { return fetch_bare(); }, bare, bare_cpu);
    timed([&] { return fetch_fast(bench.port, Protocol::Http1); }, one, one_cpu);
    timed([&] { return fetch_fast(bench.port, Protocol::Http2); }, two, two_cpu);
  }
  const auto b = median(bare), h1 = median(one), h2t = median(two);
  const auto bc = median(bare_cpu), h1c = median(one_cpu), h2c = median(two_cpu);
  std::printf("fast reader, median of 9: bare socket %.1f ms (%.0f MB/s), %.1f ms CPU\n", b * 1e3, kAnswer / b / 1e6,
              bc * 1e3);
  std::printf("  HTTP/1.1 %.1f ms (%.0f MB/s), x%.2f of the bare socket's time; %.1f ms CPU, x%.2f\n", h1 * 1e3,
              kAnswer / h1 / 1e6, h1 / b, h1c * 1e3, h1c / bc);
  std::printf("  HTTP/2   %.1f ms (%.0f MB/s), x%.2f of the bare socket's time; %.1f ms CPU, x%.2f\n", h2t * 1e3,
              kAnswer / h2t / 1e6, h2t / b, h2c * 1e3, h2c / bc);
  std::fflush(stdout);
  if (!slow) return 0;

  std::vector<Slow> readers;
  for (const auto p : {Protocol::Http1, Protocol::Http2}) {
    for (const std::size_t rate : {1000, 4000, 16000, 48000}) readers.push_back({"", p, rate});
    readers.push_back({"16 KiB receive buffer", p, 1000, 16 << 10});
    readers.push_back({"1448-byte segments", p, 1000, 0, 1448});
    readers.push_back({"stops after 128 KiB", p, 16000, 0, 0, 128 << 10});
  }
  // Each reader has a server of its own: its count of open connections is the reader's, and the
  // answers of all of them would pass one server's total.
  std::vector<std::unique_ptr<Bench>> servers;
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    servers.push_back(std::make_unique<Bench>(level, option, value));
    threads.emplace_back([&r, b = servers.back().get()] {
      read_slowly(b->port, b->ctx->open, r, std::chrono::seconds(75));
    });
  }
  for (auto& t : threads) t.join();
  std::printf("slow readers, idle time 30 s, 75 s of reading:\n");
  for (const auto& r : readers) {
    std::printf("  %-8s %5.0f KB/s %-22s got %8zu bytes, ", r.protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2",
                r.rate / 1000.0, r.what, r.got);
    if (r.closed_at < 0) {
      std::printf("open\n");
    } else {
      std::printf("CLOSED at %.1f s, %.1f s after its last read\n", r.closed_at, r.closed_at - r.last_read);
    }
  }
  return 0;
}
