#pragma once
// HTTP/2 clients written by hand that keep a server busy: each connection sends a PING every
// 1-3 ms, a GET /health after about one PING in eight and, on a schedule, requests it never
// finishes (HEADERS without END_STREAM) that the server resets once they fall due. Then every
// connection goes quiet until all it sent has come back, or three seconds pass. A frame lost
// while a due time comes shows as a PING never acknowledged, a GET never answered or a GOAWAY.
// The server's shutdown can come amid the traffic too.
//
// The dashboard server's tests and its due-times bench drive the same traffic; what they vary
// is in BusyOptions.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// :method GET and :scheme http from the static table, then :path /health and :authority t as
// literals: a whole request with END_STREAM, an unfinished one without.
inline const std::string kGetHealthBlock = "\x82\x86\x04\x07/health\x01\x01t";

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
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

inline std::uint32_t be32(std::string_view b) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[3])};
}

// One HTTP/2 connection of a busy client: PINGs it expects back, GETs it expects answered, and
// what it has not yet managed to write.
struct BusyConn {
  int fd = -1;
  std::string out, tail, in;
  std::uint64_t pings_sent = 0, pings_acked = 0;
  std::uint32_t next_stream = 1;
  std::vector<std::uint32_t> gets;  // ids of the GETs sent, each erased once answered
  std::size_t gets_sent = 0, resets = 0;
  std::optional<std::uint32_t> goaway_code;
  bool goaway = false, closed = false;
  std::chrono::steady_clock::time_point next_ping{}, next_unfinished{};

  bool broken() const { return goaway || closed || pings_acked != pings_sent || !gets.empty(); }
  // Something sent has not come back yet.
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
      const std::size_t len = (std::size_t{static_cast<std::uint8_t>(in[at])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(in[at + 1])} << 8) |
                              static_cast<std::uint8_t>(in[at + 2]);
      if (in.size() - at < 9 + len) break;
      const int type = static_cast<std::uint8_t>(in[at + 3]), flags = static_cast<std::uint8_t>(in[at + 4]);
      const auto stream = be32(std::string_view(in).substr(at + 5)) & 0x7fffffffu;
      if (type == 0x6 && (flags & 0x1)) ++pings_acked;
      if (type == 0x7) {
        goaway = true;
        if (len >= 8) goaway_code = be32(std::string_view(in).substr(at + 9 + 4));
      }
      if (type == 0x3) ++resets;
      if ((type == 0x0 || type == 0x1) && (flags & 0x1)) std::erase(gets, stream);
      at += 9 + len;
    }
    in.erase(0, at);
  }
};

// When a connection opens its unfinished requests.
enum class Unfinished {
  Every,              // one every `unfinished_every`
  OncePerConnection,  // a single one, at the first due time
  Never,              // none: nothing falls due
};

// Which connections split each turn's frames across two writes, the second on their next turn.
enum class Split { None, EveryOther, All };

struct BusyOptions {
  std::chrono::milliseconds busy_for{2000};
  // Threads driving the connections, each taking every `threads`-th one.
  std::size_t threads = 4;
  // Each connection's PINGs go out this far apart, drawn afresh each time.
  std::chrono::microseconds ping_gap_min{1000}, ping_gap_max{3000};
  // About one PING in `get_one_in` has a GET /health with it; 0: no GETs.
  unsigned get_one_in = 8;
  // Each connection opens with a request on stream 1 whose last frame (an empty DATA with
  // END_STREAM) it sends only when it goes quiet.
  bool request_open_while_busy = false;
  Unfinished unfinished = Unfinished::Every;
  std::chrono::milliseconds unfinished_every{10};
  // The first due time of each connection falls at random within the first `unfinished_every`,
  // so that they do not all come at once; otherwise every connection opens one on its first turn.
  bool spread_first_due = false;
  Split split = Split::None;
  // Driver t seeds its generator with seed + t, so a run's traffic is the same from one run to
  // the next as far as timing lets it be.
  unsigned seed = 0;
  // When set, called on the calling thread while the drivers go on sending: `shutdown_after`
  // into the busy time, or later, once the server has acknowledged a PING on every connection
  // (a shutdown before that would find connections not yet served). The busy time then goes on
  // for at least what is left of `busy_for` after `shutdown_after`, counted from the call.
  std::function<void()> shutdown;
  std::chrono::milliseconds shutdown_after{0};
};

// Opens `count` connections to 127.0.0.1:`port`, keeps them busy for `busy_for` (or longer, see
// BusyOptions::shutdown), then quiet until everything came back or three seconds passed. Returns them with their sockets closed.
inline std::vector<BusyConn> run_busy_connections(std::uint16_t port, std::size_t count, const BusyOptions& o) {
  std::vector<BusyConn> conns(count);
  for (auto& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      c.closed = true;
      continue;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.out = std::string(kPreface) + frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "");
    if (o.request_open_while_busy) {
      c.out += frame(0x1, 0x4, c.next_stream, kGetHealthBlock);
      c.gets.push_back(c.next_stream);
      ++c.gets_sent;
      c.next_stream += 2;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Connections with a PING acknowledged, and when the shutdown call returned (0: not yet).
  std::atomic<std::size_t> served{0};
  std::atomic<Clock::rep> shut_at{0};
  const auto busy_until = [&] {
    if (!o.shutdown) return start + o.busy_for;
    const auto at = shut_at.load();
    if (at == 0) return Clock::time_point::max();
    const auto rest = o.busy_for - o.shutdown_after;
    return std::max(start + o.busy_for, Clock::time_point(Clock::duration(at)) + rest);
  };
  const auto spread = static_cast<std::uint64_t>(std::chrono::microseconds(o.unfinished_every).count());
  const auto ping_spread =
      static_cast<std::uint64_t>(std::max<std::int64_t>(1, (o.ping_gap_max - o.ping_gap_min).count()));
  auto drive = [&](std::size_t first, std::size_t step) {
    std::mt19937 random(o.seed + static_cast<unsigned>(first));
    for (std::size_t i = first; i < count; i += step) {
      auto& c = conns[i];
      c.next_ping = c.next_unfinished = start;
      // Drawn whatever the schedule, so that the rest of the random sequence does not depend on it.
      if (o.spread_first_due) c.next_unfinished += std::chrono::microseconds(random() % spread);
    }
    std::vector<pollfd> polled;
    std::vector<bool> acked(count);
    auto quiet_from = Clock::time_point::max();
    // Busy, then quiet until every PING sent has come back and every GET is answered.
    for (bool busy = true;;) {
      const auto now = Clock::now();
      if (busy && now >= busy_until()) {
        busy = false;
        quiet_from = now;
        for (std::size_t i = first; i < count; i += step) {
          auto& c = conns[i];
          c.out += c.tail;
          c.tail.clear();
          if (o.request_open_while_busy) c.out += frame(0x0, 0x1, 1, "");
        }
      }
      bool waiting = false;
      polled.clear();
      for (std::size_t i = first; i < count; i += step) {
        auto& c = conns[i];
        if (c.closed) continue;
        if (busy && now >= c.next_ping) {
          c.next_ping = now + o.ping_gap_min + std::chrono::microseconds(random() % ping_spread);
          const bool split = o.split == Split::All || (o.split == Split::EveryOther && i % 2 == 1);
          c.out += c.tail;
          c.tail.clear();
          std::string f;
          std::string counter(8, '\0');
          for (int b = 0; b < 8; ++b) counter[b] = static_cast<char>(c.pings_sent >> (56 - 8 * b));
          f += frame(0x6, 0, 0, counter);
          ++c.pings_sent;
          if (const auto draw = random(); o.get_one_in > 0 && draw % o.get_one_in == 0) {
            f += frame(0x1, 0x1 | 0x4, c.next_stream, kGetHealthBlock);
            c.gets.push_back(c.next_stream);
            ++c.gets_sent;
            c.next_stream += 2;
          }
          if (o.unfinished != Unfinished::Never && now >= c.next_unfinished) {
            f += frame(0x1, 0x4, c.next_stream, kGetHealthBlock);
            c.next_stream += 2;
            c.next_unfinished = o.unfinished == Unfinished::OncePerConnection
                                    ? std::chrono::steady_clock::time_point::max()
                                    : now + o.unfinished_every;
          }
          if (split) {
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
      // The lost never come back: the quiet part ends after three seconds whatever is missing.
      if (!busy && (!waiting || now > quiet_from + std::chrono::seconds(3))) break;
      ::poll(polled.data(), polled.size(), 1);
      for (std::size_t i = first; i < count; i += step) {
        auto& c = conns[i];
        if (c.closed) continue;
        c.take_in();
        if (c.pings_acked > 0 && !acked[i]) {
          acked[i] = true;
          served.fetch_add(1);
        }
      }
    }
  };
  const auto open = static_cast<std::size_t>(
      std::count_if(conns.begin(), conns.end(), [](const BusyConn& c) { return c.fd >= 0; }));
  std::vector<std::thread> drivers;
  for (std::size_t t = 0; t < o.threads; ++t) drivers.emplace_back(drive, t, o.threads);
  if (o.shutdown) {
    std::this_thread::sleep_until(start + o.shutdown_after);
    // A connection the server closes before it is served never counts: ten seconds at most.
    for (const auto limit = Clock::now() + std::chrono::seconds(10); served.load() < open && Clock::now() < limit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    o.shutdown();
    shut_at.store(Clock::now().time_since_epoch().count());
  }
  for (auto& d : drivers) d.join();
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  return conns;
}

}  // namespace quorvane::testing::h2
