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
// The clients are the dashboard server tests' own (tests/support/h2_busy_clients.h).
//
//   build/release/bench/h2_due_times_bench [connections]
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/runtime/runtime.h"
#include "engine/dashboard_server.h"
#include "tests/support/h2_busy_clients.h"

namespace {

using namespace quorvane;
namespace h2 = quorvane::testing::h2;

server::status::Answer health(const server::AppState&, const server::RouteRequest&) {
  return server::status::Answer::text("ok\n", 200);
}

struct Variant {
  const char* what;
  h2::Unfinished unfinished;
  h2::Split split;
};

struct Outcome {
  std::size_t broken = 0, lost_pings = 0, unanswered = 0, goaways = 0, resets = 0;
  std::uint64_t pings = 0;
};

Outcome run(std::uint16_t port, std::size_t count, const Variant& v) {
  const auto conns = h2::run_busy_connections(port, count,
                                              {.busy_for = std::chrono::seconds(4),
                                               .threads = 4,
                                               .unfinished = v.unfinished,
                                               .unfinished_every = std::chrono::milliseconds(50),
                                               .spread_first_due = true,
                                               .split = v.split,
                                               .seed = 1});
  Outcome o;
  for (const auto& c : conns) {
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
      {"a new unfinished stream every 50 ms", h2::Unfinished::Every, h2::Split::None},
      {"every 50 ms, frames in two TCP pieces", h2::Unfinished::Every, h2::Split::All},
      {"one unfinished stream per connection", h2::Unfinished::OncePerConnection, h2::Split::None},
      {"no unfinished stream (control)", h2::Unfinished::Never, h2::Split::None},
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
