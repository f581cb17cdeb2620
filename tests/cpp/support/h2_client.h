#pragma once
// A hand-written HTTP/2 client for server tests: it sends raw frames and keeps every frame the
// server sends, so a test can see exactly what came, in which order, and when the server closed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/h2_busy_clients.h"

namespace quorvane::testing {

// The whole of `bytes` in one send; false when the socket took less.
inline bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

namespace h2 {

struct Frame {
  int type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class Client {
 public:
  // Takes a connected socket and sends the preface and, unless `settings` is nullopt, a first
  // SETTINGS frame with that payload.
  explicit Client(int fd, std::optional<std::string> settings = "") : fd_(fd) {
    if (fd_ >= 0) send(std::string(kPreface) + (settings ? frame(0x4, 0, 0, *settings) : ""));
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) { return fd_ >= 0 && send_all(fd_, bytes); }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }

  // Takes in what arrives within `ms`; false once the server has closed the connection.
  bool pump(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, ms) <= 0) return !closed_;
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return !closed_;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    while (in_.size() >= 9) {
      const std::size_t len = (std::size_t{static_cast<std::uint8_t>(in_[0])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(in_[1])} << 8) | static_cast<std::uint8_t>(in_[2]);
      if (in_.size() < 9 + len) break;
      frames.push_back({static_cast<std::uint8_t>(in_[3]), static_cast<std::uint8_t>(in_[4]),
                        be32(std::string_view(in_).substr(5)) & 0x7fffffffu, in_.substr(9, len)});
      in_.erase(0, 9 + len);
    }
    return true;
  }
  // Pumps until `done` holds or the server closes; false when it closed (or ten seconds passed) first.
  template <typename Pred>
  bool until(Pred done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (!pump(50) || std::chrono::steady_clock::now() > limit) return false;
    }
    return true;
  }
  // Sends one piece at a time, `every` apart, while the server keeps the connection; how many
  // pieces went out before it closed.
  std::size_t trickle(const std::vector<std::string>& pieces, std::chrono::milliseconds every,
                      const std::function<bool()>& stop = {}) {
    std::size_t sent = 0;
    for (const auto& piece : pieces) {
      if (!send(piece)) break;
      ++sent;
      const auto next = std::chrono::steady_clock::now() + every;
      while (std::chrono::steady_clock::now() < next && pump(10)) {
      }
      if (closed_ || (stop && stop())) break;
    }
    return sent;
  }

  const Frame* find(int type, std::uint32_t stream) const {
    for (const auto& f : frames) {
      if (f.type == type && f.stream == stream) return &f;
    }
    return nullptr;
  }
  // The body of an answer on `stream` once it has ended.
  std::optional<std::string> body(std::uint32_t stream) const {
    std::string b;
    for (const auto& f : frames) {
      if (f.type != 0x0 || f.stream != stream) continue;
      b += f.payload;
      if (f.flags & 0x1) return b;
    }
    return std::nullopt;
  }
  // Frames of `type` carrying every flag of `flags`.
  std::size_t count(int type, int flags = 0) const {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) {
      return f.type == type && (f.flags & flags) == flags;
    }));
  }
  // The stream's answer has ended: a frame of it with END_STREAM.
  bool ended(std::uint32_t stream) const {
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
      return f.stream == stream && (f.type == 0x0 || f.type == 0x1) && (f.flags & 0x1);
    });
  }
  bool reset(std::uint32_t stream) const {
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.stream == stream && f.type == 0x3; });
  }
  // The server has closed the connection.
  bool closed() const { return closed_; }

  std::vector<Frame> frames;

 private:
  int fd_;
  std::string in_;
  bool closed_ = false;
};

}  // namespace h2
}  // namespace quorvane::testing
