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
//
// So a client that takes in a little now and then is not let go by the idle time, however
// little it takes: a connection that holds answers must also pass them on at a floor rate. What
// has passed is what the client acknowledged of the bytes written, less the bytes written that
// carry no answer (HTTP/2's frame heads and control frames, which a client could have the server
// write at will). Once the connection has held answers for a window, it is let go, as one whose
// write timed out, as soon as less than the floor's worth has passed within the last window. The
// client's acknowledgements come at least every few tens of KiB of its reading, so a reader far
// above the floor never looks slower than it is.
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
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>

namespace quorvane::engine {

// The bytes the kernel holds for socket `fd` until its peer acknowledges them, sent or not;
// nullopt when it cannot tell.
std::optional<std::size_t> unacknowledged_bytes(int fd);

// Whether what a connection holds for its client reaches it at least at a floor rate: once a
// hold has lasted a window, at least the floor's worth must have passed within the last window,
// at every moment. What had passed when is marked at most every sixteenth of a window; a span is
// taken from the latest mark at or before its start, so marks taken sparsely only ever lengthen
// the span, and never make a client look slower than it is.
class DrainFloor {
 public:
  using Clock = std::chrono::steady_clock;

  // A floor of 0 bytes a second, or an empty window, lets every client go at its own pace.
  DrainFloor(std::size_t bytes_per_second, Clock::duration window);

  // A hold begins at `now`, when `passed` bytes had passed: its first window is not judged.
  void begin(Clock::time_point now, std::uint64_t passed);
  void end();
  bool holding() const { return holding_; }
  // `passed`: all that has passed by `now`, never less than at an earlier call.
  void note(Clock::time_point now, std::uint64_t passed);
  // Held for a window or more, and less than the floor's worth passed within the last one.
  bool behind(Clock::time_point now, std::uint64_t passed) const;
  // When behind() turns true unless more than `passed` passes meanwhile; max when not holding.
  Clock::time_point due(Clock::time_point now, std::uint64_t passed) const;

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t passed;
  };

  const std::uint64_t per_window_;
  const Clock::duration window_, spacing_;
  bool holding_ = false;
  Clock::time_point since_;
  std::deque<Mark> marks_;  // the first at or before the last note's window, at most ~18
};

class SendProgress : public std::enable_shared_from_this<SendProgress> {
 public:
  using Clock = std::chrono::steady_clock;

  // For the connection on socket `fd`, on the executor its serve loop runs on (its strand), so
  // that the timer's looks and the loop never run at once. The timer's handler may still be
  // queued when the connection ends, so it holds this with it. `floor` bytes a second over
  // `window`: the pace at which the answers held must reach the client.
  static std::shared_ptr<SendProgress> make(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle,
                                            std::size_t floor, Clock::duration window);

  // Runs one write on the socket, begun by `initiate` with the completion token it is handed,
  // to its end: what it wrote, or beast's timeout once the client has taken in nothing for the
  // idle time, or, while the connection holds answers, has fallen below the floor. A write that
  // cannot even begin, or the loop's end, stops the looking however it comes.
  template <class Initiate>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(Initiate initiate) {
    const Watching watching(*this);
    auto [ec, n] = co_await initiate(
        boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    written_ += n;
    if (stalled_ && ec == boost::asio::error::operation_aborted) ec = boost::beast::error::timeout;
    co_return std::tuple{ec, n};
  }

  // Whether the connection holds answers for its client: the floor holds while it does, from
  // a window after it began to.
  void holding(bool now_holding);
  // `n` of the bytes written carry no answer: they do not count as passed.
  void not_passing(std::size_t n) { overhead_ += n; }
  // The connection holds answers and has fallen below the floor (between writes; during one,
  // the write ends as timed out).
  bool behind(Clock::time_point now);
  // When the connection falls below the floor unless its client takes in more first.
  Clock::time_point floor_due(Clock::time_point now);

  SendProgress(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle, std::size_t floor,
               Clock::duration window);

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
  // The answer bytes the client has acknowledged so far.
  std::uint64_t passed();

  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal cancel_;
  const int fd_;
  const Clock::duration idle_, every_;
  bool writing_ = false, stalled_ = false;
  std::size_t write_ = 0;  // which write the armed timer looks after
  std::optional<std::size_t> held_;  // what the kernel held at the last look
  Clock::time_point moved_;          // the last look that found it had fallen, or the write's start
  std::uint64_t written_ = 0, overhead_ = 0, passed_ = 0;
  DrainFloor floor_;
};

}  // namespace quorvane::engine
