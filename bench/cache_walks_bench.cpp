// The cache walk routes under many clients at once, every figure measured in this run. The
// server runs in this process with the engine's routes, on a runtime with as many workers as
// CPUs, over a cache filled directly with distinct tiny entries (one short result each).
//
//   integrity   100,000 entries: 1 client, then 50 clients at once, each asking
//               GET /cache/integrity 20 times back to back on its own HTTP/1.1 keep-alive
//               connection. The process's CPU seconds (getrusage; the clients' share is small:
//               they read 70-byte answers) per answer and for the whole poll, 50 clients against 1
//               (goal: at most 2, a walk running and one shared walk behind it per round of polls).
//   entries     8 clients at once asking GET /cache/entries (Connection: close, the answer read and
//               dropped as it arrives), with 300,000 entries (an answer within the 128 MiB answer
//               budget) and with 1,000,000 (beyond it): the statuses, the process's peak
//               resident memory (VmHWM, reset through /proc/self/clear_refs) over its resident
//               memory before, and the process's CPU seconds per request (a refused one should
//               cost next to nothing: the cache's count alone refuses it).
//
//   leavers     300,000 entries: 20 rounds of one client asking GET /cache/integrity and, while
//               the walk it began runs, 50 clients that ask and leave at once, by a reset and by a
//               plain close: the walks the server ran for the clients that left (one that reset
//               its connection before its walk began should cost none; a FIN after a request is
//               no sign the client left).
//
//   h2 streams  100,000 entries: one HTTP/2 connection asks 100 streams at once, spread over the
//               three walk routes, its windows open wide, while it sends a PING every 10 ms. The
//               walks run, the process's CPU seconds, the time to the last answer and the longest
//               PING round trip meanwhile (goal: at most two walks a route; a PING answered while
//               the walks run, not behind them).
//
//   build/release/bench/cache_walks_bench [integrity_entries] [small_entries] [large_entries] [h2_entries]
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "engine/dashboard_server.h"
#include "tests/cpp/support/fake_upstream.h"
#include "tests/support/loopback_listener.h"

namespace {

using namespace quorvane;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long memory_kib(const std::string& what) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(what + ":", 0) == 0) return std::strtol(line.c_str() + what.size() + 1, nullptr, 10);
  }
  return 0;
}

server::AppState filled_state(std::size_t entries) {
  config::ProxyConfig cfg;
  cfg.max_entries = entries * 2;
  auto made = server::build_app_state(cfg, [](const config::UpstreamEndpointConfig& e)
                                          -> Result<proxy::EntryRef, std::string> {
    return std::make_shared<proxy::UpstreamEntry>(e.id, std::make_shared<quorvane::testing::FakeUpstream>());
  });
  if (!made.ok()) {
    std::fprintf(stderr, "state: %s\n", made.error().c_str());
    std::exit(1);
  }
  auto state = std::move(made).value();
  state.cache->set_memory_budget(std::uint64_t{64} << 30);
  for (std::size_t i = 0; i < entries; ++i) {
    proxy::QueryResponse r;
    r.results.push_back({"doc-" + std::to_string(i), 1.0f, "a short cached answer", nullptr, {}});
    const auto text = "cache walks bench entry " + std::to_string(i) + " of " + std::to_string(entries);
    state.cache->insert(proxy::CacheKey::of_normalized(text), text, r, state.owner_name, "global");
  }
  return state;
}

class Server {
 public:
  explicit Server(server::AppState state) {
    auto created = rt::Runtime::create(rt::RuntimeOptions{});
    if (!created.ok()) {
      std::fprintf(stderr, "runtime: %s\n", created.error().c_str());
      std::exit(1);
    }
    runtime_ = *created;
    boost::asio::ip::tcp::acceptor acceptor(runtime_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    ctx_ = std::make_shared<engine::ServerContext>(server::build_router(), std::move(state), token_);
    runtime_->spawn(engine::run_dashboard_server(std::move(acceptor), ctx_));
  }
  ~Server() {
    token_.cancel();
    runtime_->shutdown();
  }
  std::uint16_t port() const { return port_; }
  // Walks begun so far on the route with this pattern.
  std::uint64_t walks(std::string_view pattern) const { return ctx_->router.walk_of(pattern)->walks(); }
  std::shared_ptr<server::status::SharedWalk> walk_of(std::string_view path) const {
    return ctx_->router.walk_of(path);
  }

 private:
  rt::CancellationToken token_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<engine::ServerContext> ctx_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) { return ::quorvane::test_support::connect_to_loopback(port); }

// Asks `path` on a keep-alive connection `times` times; the statuses, in order. The answers are
// read and dropped as they arrive.
std::vector<int> poll(std::uint16_t port, const std::string& path, int times, bool close_each) {
  std::vector<int> statuses;
  int fd = -1;
  std::string in;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < times; ++i) {
    if (fd < 0) {
      fd = connect_to(port);
      in.clear();
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: b\r\n" + (close_each ? "Connection: close\r\n" : "") + "\r\n";
    if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      statuses.push_back(0);
      break;
    }
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) {
      statuses.push_back(0);
      break;
    }
    statuses.push_back(std::atoi(in.c_str() + 9));
    const auto at = in.find("Content-Length: ");
    std::size_t left = at == std::string::npos ? 0 : std::strtoull(in.c_str() + at + 16, nullptr, 10);
    const auto have = in.size() - head_end - 4;
    const auto take = std::min(have, left);
    in.erase(0, head_end + 4 + take);
    left -= take;
    while (left > 0) {
      const auto n = ::recv(fd, buf.data(), std::min(buf.size(), left), 0);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    if (close_each) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return statuses;
}

// `clients` threads ask `path` `times` times each, all starting together; the statuses counted.
std::map<int, int> at_once(std::uint16_t port, const std::string& path, int clients, int times, bool close_each) {
  std::map<int, int> counted;
  std::mutex m;
  std::barrier start(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const auto got = poll(port, path, times, close_each);
      std::lock_guard lock(m);
      for (const int s : got) ++counted[s];
    });
  }
  for (auto& t : threads) t.join();
  return counted;
}

std::string show(const std::map<int, int>& statuses) {
  std::string s;
  for (const auto& [status, n] : statuses) s += (s.empty() ? "" : ", ") + std::to_string(n) + "x " + std::to_string(status);
  return "{" + s + "}";
}

void integrity(std::size_t entries) {
  constexpr int kPolls = 20;
  std::printf("GET /cache/integrity with %zu entries, %d polls per client\n", entries, kPolls);
  Server server(filled_state(entries));
  double cpu[2] = {0, 0};
  const int clients[2] = {1, 50};
  for (int i = 0; i < 2; ++i) {
    const auto before = cpu_seconds();
    const auto wall = std::chrono::steady_clock::now();
    const auto statuses = at_once(server.port(), "/cache/integrity", clients[i], kPolls, false);
    cpu[i] = cpu_seconds() - before;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const int answers = clients[i] * kPolls;
    std::printf("  %2d client(s): %4d answers %s  CPU %7.2f s (%7.2f ms per answer)  wall %6.2f s\n", clients[i],
                answers, show(statuses).c_str(), cpu[i], cpu[i] / answers * 1000, secs);
  }
  // Clients polling back to back ask again while the walk begun by the quickest of them runs:
  // each round of polls costs that walk and the one they share behind it, so at most two.
  std::printf("  CPU of 50 clients over 1 client, same polls each: %.2f (per answer %.3f)  goal <= 2: %s\n",
              cpu[1] / cpu[0], cpu[1] / cpu[0] / 50, cpu[1] <= 2 * cpu[0] ? "meets" : "MISSES");
}

void entries_at_once(std::size_t entries) {
  const int kClients = std::getenv("WALK_CLIENTS") ? std::atoi(std::getenv("WALK_CLIENTS")) : 8;
  std::printf("GET /cache/entries with %zu entries, %d clients at once\n", entries, kClients);
  Server server(filled_state(entries));
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const auto rss = memory_kib("VmRSS");
  if (memory_kib("VmHWM") > rss + 1024) std::printf("  (the peak could not be reset: the figure below is too high)\n");
  const auto cpu_before = cpu_seconds();
  const auto statuses = at_once(server.port(), "/cache/entries", kClients, 1, true);
  const auto cpu = cpu_seconds() - cpu_before;
  const auto peak = memory_kib("VmHWM");
  std::printf("  statuses %s  resident before %7.1f MiB  peak %7.1f MiB  peak growth %7.1f MiB\n",
              show(statuses).c_str(), rss / 1024.0, peak / 1024.0, (peak - rss) / 1024.0);
  std::printf("  CPU %.4f s per request\n", cpu / kClients);
}

// Rounds of one client asking GET /cache/integrity, which begins a walk, and while that walk
// runs, 50 clients that ask too and leave at once, each on its own connection, by a reset
// (SO_LINGER 0) or by a plain close (a FIN, which HTTP/1.1 lets a client send after its request
// and still read). The walks beyond one a round ran for the clients that left.
void leavers(std::size_t entries, bool reset) {
  // Fewer than the server's 64 connections from one address, the one that stays included.
  constexpr int kRounds = 20, kThreads = 5, kEach = 10;
  std::printf("GET /cache/integrity with %zu entries, %d rounds of 1 client that stays and %d that ask and leave "
              "by %s\n",
              entries, kRounds, kThreads * kEach, reset ? "a reset" : "a close (FIN)");
  Server server(filled_state(entries));
  const auto walk = server.walk_of("/cache/integrity");
  const auto settle = [&] {
    for (auto walks = walk->walks();;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (walk->waiting() == 0 && walk->walks() == walks) return;
      walks = walk->walks();
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    const auto before = walk->walks();
    std::thread stays([&] { poll(server.port(), "/cache/integrity", 1, true); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (walk->walks() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const std::string req = "GET /cache/integrity HTTP/1.1\r\nHost: b\r\n\r\n";
        for (int i = 0; i < kEach; ++i) {
          const int fd = connect_to(server.port());
          if (fd < 0) continue;
          (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          if (reset) {
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
          ::close(fd);
        }
      });
    }
    for (auto& t : threads) t.join();
    stays.join();
    settle();
  }
  std::printf("  walks %llu, of which for the clients that left %llu\n", static_cast<unsigned long long>(walk->walks()),
              static_cast<unsigned long long>(walk->walks() - kRounds));
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift = 16; shift >= 0; shift -= 8) f += static_cast<char>(payload.size() >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

std::string be32(std::uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
  return s;
}

void h2_streams(std::size_t entries) {
  constexpr int kStreams = 100;
  const char* routes[] = {"/cache/integrity", "/cache/upstreams", "/cache/entries"};
  std::printf("%d HTTP/2 streams of one connection on the walk routes with %zu entries, a PING every 10 ms\n",
              kStreams, entries);
  Server server(filled_state(entries));
  const int fd = connect_to(server.port());
  if (fd < 0) return;
  using Clock = std::chrono::steady_clock;
  // Windows as wide as they go, then every request at once.
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, std::string("\0\x4", 2) + be32(0x7fffffff)) +
                      h2_frame(0x4, 0x1, 0, "") + h2_frame(0x8, 0, 0, be32(0x7fffffff - 65535));
  for (int i = 0; i < kStreams; ++i) {
    const std::string path = routes[i % 3];
    hello += h2_frame(0x1, 0x5, 1 + 2 * i, "\x82\x86\x04" + std::string(1, static_cast<char>(path.size())) + path + "\x01\x01t");
  }
  const auto cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
  std::map<std::string, int> outcomes;
  int ended = 0;
  // The longest PING round trip until the first answer has ended, while walks run and few
  // answer bytes are in the way, and over the whole run, the answers' bytes before each PING's
  // acknowledgment included.
  double first_answer = 0, last_answer = 0, longest_ping = 0, longest_ping_first = 0;
  std::size_t bytes = 0;
  std::map<std::uint64_t, Clock::time_point> pings;
  std::uint64_t next_ping = 0;
  auto ping_due = t0;
  std::string in;
  std::vector<char> buf(1 << 20);
  while (ended < kStreams && Clock::now() - t0 < std::chrono::seconds(600)) {
    if (Clock::now() >= ping_due) {
      std::string id(8, '\0');
      for (int b = 0; b < 8; ++b) id[b] = static_cast<char>(next_ping >> (56 - 8 * b));
      const auto ping = h2_frame(0x6, 0, 0, id);
      ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
      pings[next_ping++] = Clock::now();
      ping_due += std::chrono::milliseconds(10);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (in.size() - at >= 9) {
      const auto* f = reinterpret_cast<const std::uint8_t*>(in.data() + at);
      const std::size_t len = (std::size_t{f[0]} << 16) | (std::size_t{f[1]} << 8) | f[2];
      if (in.size() - at < 9 + len) break;
      const auto type = f[3], flags = f[4];
      if (type == 0x6 && (flags & 0x1) && len == 8) {
        std::uint64_t id = 0;
        for (int b = 0; b < 8; ++b) id = (id << 8) | f[9 + b];
        if (const auto it = pings.find(id); it != pings.end()) {
          const auto rtt = std::chrono::duration<double>(Clock::now() - it->second).count();
          longest_ping = std::max(longest_ping, rtt);
          if (ended == 0) longest_ping_first = std::max(longest_ping_first, rtt);
          pings.erase(it);
        }
      }
      // An answer's HEADERS: :status 200 is the static table's entry 8.
      if (type == 0x1) ++outcomes[len > 0 && f[9] == 0x88 ? "200" : "other"];
      if (type == 0x3) ++outcomes["reset"];
      if (type == 0x0) bytes += len;
      if (((type == 0x0 || type == 0x1) && (flags & 0x1)) || type == 0x3) {
        last_answer = std::chrono::duration<double>(Clock::now() - t0).count();
        if (ended++ == 0) first_answer = last_answer;
      }
      at += 9 + len;
    }
    in.erase(0, at);
  }
  const auto cpu = cpu_seconds() - cpu0;
  ::close(fd);
  std::string shown;
  for (const auto& [what, count] : outcomes) shown += (shown.empty() ? "" : ", ") + std::to_string(count) + "x " + what;
  std::uint64_t walks = 0;
  std::string per_route;
  for (const char* r : routes) {
    walks += server.walks(r);
    per_route += std::string(per_route.empty() ? "" : ", ") + r + " " + std::to_string(server.walks(r));
  }
  // A PING never answered counts for as long as it waited.
  for (const auto& [id, sent] : pings) longest_ping = std::max(longest_ping, std::chrono::duration<double>(Clock::now() - sent).count());
  std::printf("  %d of %d ended {%s}, %.1f MiB  walks %llu (%s)  CPU %.2f s\n", ended, kStreams, shown.c_str(),
              static_cast<double>(bytes) / (1 << 20), static_cast<unsigned long long>(walks), per_route.c_str(), cpu);
  std::printf("  first answer after %.2f s, last after %.2f s  longest PING: before the first answer %.1f ms, in all %.1f ms\n",
              first_answer, last_answer, longest_ping_first * 1000, longest_ping * 1000);
  std::printf("  goal: at most 2 walks a route: %s\n", walks <= 6 ? "meets" : "MISSES");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t walk_entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t small_entries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300000;
  const std::size_t large_entries = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000000;
  const std::size_t h2_entries = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
  if (std::getenv("WALK_ONLY_H2") == nullptr) {
    integrity(walk_entries);
    entries_at_once(small_entries);
    entries_at_once(large_entries);
    leavers(small_entries, true);
    leavers(small_entries, false);
  }
  h2_streams(h2_entries);
  return 0;
}
