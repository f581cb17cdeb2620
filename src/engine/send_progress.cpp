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

std::shared_ptr<SendProgress> SendProgress::make(const boost::asio::any_io_executor& strand, int fd,
                                                 Clock::duration idle) {
  return std::make_shared<SendProgress>(strand, fd, idle);
}

SendProgress::SendProgress(const boost::asio::any_io_executor& strand, int fd, Clock::duration idle)
    : timer_(strand),
      fd_(fd),
      idle_(idle),
      every_(std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(1))) {}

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
  if (now - moved_ >= idle_) {
    stalled_ = true;
    cancel_.emit(boost::asio::cancellation_type::terminal);
    return;
  }
  arm(std::min(now + every_, moved_ + idle_));
}

}  // namespace quorvane::engine
