#include "engine/send_progress.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace quorvane::engine {

std::optional<std::size_t> unacknowledged_bytes(int fd) {
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
  return static_cast<std::size_t>(held);
}

DrainFloor::DrainFloor(std::size_t bytes_per_second, Clock::duration window)
    : per_window_(window > Clock::duration::zero()
                      ? static_cast<std::uint64_t>(bytes_per_second) *
                            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()) /
                            1000
                      : 0),
      window_(window),
      spacing_(window / 16) {}

void DrainFloor::begin(Clock::time_point now, std::uint64_t passed) {
  holding_ = true;
  since_ = now;
  marks_.clear();
  marks_.push_back({now, passed});
}

void DrainFloor::end() {
  holding_ = false;
  marks_.clear();
}

void DrainFloor::note(Clock::time_point now, std::uint64_t passed) {
  if (!holding_) return;
  if (passed > marks_.back().passed && now - marks_.back().at >= spacing_) marks_.push_back({now, passed});
  // A span never begins before the latest mark at or before now's window: the older ones are done.
  while (marks_.size() >= 2 && marks_[1].at <= now - window_) marks_.pop_front();
}

bool DrainFloor::behind(Clock::time_point now, std::uint64_t passed) const {
  if (!holding_ || now - since_ < window_) return false;
  auto from = marks_.front().passed;
  for (const auto& m : marks_) {
    if (m.at > now - window_) break;
    from = m.passed;
  }
  return passed < from + per_window_;
}

DrainFloor::Clock::time_point DrainFloor::due(Clock::time_point now, std::uint64_t passed) const {
  if (!holding_ || per_window_ == 0) return Clock::time_point::max();
  // The first mark from which less than the floor's worth has passed: a window after it, the
  // span that begins there is the one that falls short.
  for (const auto& m : marks_) {
    if (passed < m.passed + per_window_) return m.at + window_;
  }
  return now + window_;
}

std::shared_ptr<SendProgress> SendProgress::make(const boost::asio::any_io_executor& strand, int fd,
                                                 Clock::duration idle, std::size_t floor, Clock::duration window) {
  return std::make_shared<SendProgress>(strand, fd, idle, floor, window);
}

SendProgress::SendProgress(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle,
                           std::size_t floor, Clock::duration window)
    : timer_(strand),
      fd_(fd),
      idle_(idle),
      // Often enough that the floor is judged within an eighth of its window of falling short.
      every_(std::max<Clock::duration>(window > Clock::duration::zero() ? std::min(idle / 4, window / 8) : idle / 4,
                                       std::chrono::milliseconds(1))),
      floor_(floor, window) {}

void SendProgress::holding(bool now_holding) {
  if (now_holding == floor_.holding()) return;
  if (now_holding) {
    floor_.begin(Clock::now(), passed());
  } else {
    floor_.end();
  }
}

std::uint64_t SendProgress::passed() {
  // The kernel holds only what was written through write(): the rest of what it was handed
  // has been acknowledged.
  const std::uint64_t queued = unacknowledged_bytes(fd_).value_or(0);
  const auto acknowledged = written_ > queued ? written_ - queued : 0;
  passed_ = std::max(passed_, acknowledged > overhead_ ? acknowledged - overhead_ : 0);
  return passed_;
}

bool SendProgress::behind(Clock::time_point now) {
  if (!floor_.holding()) return false;
  const auto p = passed();
  floor_.note(now, p);
  return floor_.behind(now, p);
}

SendProgress::Clock::time_point SendProgress::floor_due(Clock::time_point now) {
  if (!floor_.holding()) return Clock::time_point::max();
  return floor_.due(now, passed());
}

void SendProgress::begin() {
  writing_ = true;
  stalled_ = false;
  ++write_;
  // The write that just completed was progress; what the kernel holds now is the mark to fall from.
  moved_ = Clock::now();
  held_ = unacknowledged_bytes(fd_);
  arm(std::min(moved_ + every_, moved_ + idle_));
}

void SendProgress::end() {
  writing_ = false;
  timer_.cancel();
}

void SendProgress::arm(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), write = write_](const boost::system::error_code& ec) {
    if (ec || !self->writing_ || self->write_ != write) return;
    self->look();
  });
}

void SendProgress::look() {
  const auto now = Clock::now();
  // While the write waits nothing is added to what the kernel holds: any fall is the client's.
  const auto held = unacknowledged_bytes(fd_);
  if (held && (!held_ || *held < *held_)) {
    held_ = held;
    moved_ = now;
  }
  if (now - moved_ >= idle_ || behind(now)) {
    stalled_ = true;
    cancel_.emit(boost::asio::cancellation_type::terminal);
    return;
  }
  arm(std::min(now + every_, moved_ + idle_));
}

}  // namespace quorvane::engine
