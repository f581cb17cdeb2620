#pragma once
// A connection's writes, bounded by whether the client takes in what it was sent rather than by
// when each write completes.
//
// The kernel takes a further write only once about a third of its send buffer has drained, and
// that buffer grows to megabytes: a client reading a large answer at a few KB/s would see a write
// wait far longer than the idle time however steadily it reads. What the kernel holds until the
// client acknowledges it (SIOCOUTQ) falls with every byte the client takes in, so that is what is
// looked at while a write waits: the write ends, as one that timed out, once it has not fallen
// for the idle time (looked at every quarter of it, so a client that stops is let go between one
// and one and a quarter idle times after its last acknowledged byte).
//
// The client's kernel tells of what its reader took only once it can reopen its receive window by
// a segment or a good part of its buffer: with Linux's default buffers, every few tens of KiB up
// to 128 KiB read, so a client reading about 1 KB/s shows no progress for 30 s or more however
// steadily it reads, and nothing on this side can tell it from one that stopped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>

namespace quorvane::engine {

// The bytes the kernel holds for socket `fd` until its peer acknowledges them, sent or not;
// nullopt when it cannot tell.
std::optional<std::size_t> unacknowledged_bytes(int fd);

class SendProgress : public std::enable_shared_from_this<SendProgress> {
 public:
  using Clock = std::chrono::steady_clock;

  // For the connection on socket `fd`, on the executor its serve loop runs on (its strand), so
  // that the timer's looks and the loop never run at once. The timer's handler may still be
  // queued when the connection ends, so it holds this with it.
  static std::shared_ptr<SendProgress> make(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle);

  // Runs one write on the socket, begun by `initiate` with the completion token it is handed,
  // to its end: what it wrote, or beast's timeout once the client has taken in nothing for the
  // idle time. A write that cannot even begin, or the loop's end, stops the looking however it
  // comes.
  template <class Initiate>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(Initiate initiate) {
    const Watching watching(*this);
    auto [ec, n] = co_await initiate(
        boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (stalled_ && ec == boost::asio::error::operation_aborted) ec = boost::beast::error::timeout;
    co_return std::tuple{ec, n};
  }

  SendProgress(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle);

 private:
  // Marks the span of a write: the timer's look cancels only a write in progress.
  class Watching {
   public:
    explicit Watching(SendProgress& p) : p_(p) { p_.begin(); }
    ~Watching() { p_.end(); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    SendProgress& p_;
  };

  void begin();
  void end();
  void arm(Clock::time_point at);
  void look();

  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal cancel_;
  const int fd_;
  const Clock::duration idle_, every_;
  bool writing_ = false, stalled_ = false;
  std::size_t write_ = 0;  // which write the armed timer looks after
  std::optional<std::size_t> held_;  // what the kernel held at the last look
  Clock::time_point moved_;          // the last look that found it had fallen, or the write's start
};

}  // namespace quorvane::engine
