#pragma once
// The observability server's serve task: accepts on the engine's listener until the shutdown
// token is cancelled, each connection on a task of its own (HTTP/1.1 with keep-alive, or
// cleartext HTTP/2 for a client that opens with the connection preface), then stops accepting
// and lets the requests being served finish.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/fork_closed_fd.h"
#include "common/runtime/cancellation_token.h"
#include "engine/address_shares.h"
#include "engine/answer_budget.h"
#include "proxy/server/app_state.h"
#include "proxy/server/router.h"

namespace quorvane::engine {

// Bounds that keep slow or hostile clients from holding the engine's resources.
struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;                  // request line + headers (or an HTTP/2 header list)
  std::chrono::seconds idle = std::chrono::seconds(30);  // waiting for a request, or a send making no progress
  // A request's head (the HTTP/1.1 request line and headers, with any body behind them; the
  // HTTP/2 preface and first SETTINGS) must be complete this long after its first byte (after
  // the accept, for a connection's first request), however slowly it trickles. Over HTTP/2 each
  // request has this long from the first byte of its first frame to its last, or its stream is
  // reset (CANCEL); a frame or header block still incomplete this long after its first byte
  // ends the connection.
  std::chrono::seconds head = std::chrono::seconds(10);
  std::size_t connections = 256;   // open at once; more are closed on accept
  std::size_t per_address = 64;    // of those, from one client address (an IPv6 /64)
  std::uint32_t h2_streams = 100;  // concurrent HTTP/2 streams per connection
  // Answers built and not yet sent: an HTTP/2 connection builds no further answer while it
  // holds this much, and all connections together hold at most the total (beyond it an answer
  // is refused: 503, or REFUSED_STREAM), each keeping a small reserve for short answers.
  std::size_t answer_bytes_per_connection = 8u << 20;
  std::size_t answer_bytes_total = 128u << 20;
  std::size_t answer_bytes_reserve = 64u << 10;
  // Of the total, what the answers held for one client address may add up to, short answers
  // included: one answer alone may be larger, and past it, short answers (within the reserve)
  // pass while the address's short ones together stay within one reserve. A few clients reading
  // their answers slowly, however many connections or streams they hold them on, cannot take
  // the whole total from everyone else.
  std::size_t answer_bytes_per_address = 32u << 20;
  // The slowest a connection may pass on the answers it holds to its client: once it has held
  // answers for a whole window, it is closed, and what it held goes back, as soon as less than
  // the floor's worth of them has reached the client over the last window. No real link is this
  // slow; a reader this slow would keep a walk's answer from everyone else for hours.
  std::size_t drain_floor = 4u << 10;  // bytes a second
  std::chrono::seconds drain_window = std::chrono::seconds(30);
};

struct ServerContext {
  ServerContext(server::Router r, server::AppState s, rt::CancellationToken t, ServerLimits l = {})
      : router(std::move(r)), state(std::move(s)), shutdown(std::move(t)), limits(l),
        answers(l.answer_bytes_total, l.answer_bytes_reserve),
        addresses(l.per_address, l.answer_bytes_per_address, l.answer_bytes_reserve) {}

  // Held for as long as the server or any of its connections runs, and let go after everything
  // else here (members end in reverse order): see EngineHandle::keep_while_tasks_run.
  std::shared_ptr<void> keep;
  server::Router router;
  server::AppState state;
  rt::CancellationToken shutdown;
  ServerLimits limits;
  AnswerBudget answers;
  AddressShares addresses;
  std::atomic<std::size_t> open{0};
};

boost::asio::awaitable<void> run_dashboard_server(boost::asio::ip::tcp::acceptor acceptor,
                                                  std::shared_ptr<ServerContext> ctx);
// The same on an acceptor whose descriptor `fd` holds: when the server ends (or its task is
// dropped unrun) the acceptor lets go of the descriptor and `fd` closes it, so that a fork never
// sees the number closed yet still listed for the child to close.
boost::asio::awaitable<void> run_dashboard_server(boost::asio::ip::tcp::acceptor acceptor, ForkClosedFd fd,
                                                  std::shared_ptr<ServerContext> ctx);

}  // namespace quorvane::engine
