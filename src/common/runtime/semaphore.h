#pragma once
// Semaphore: counting permits handed out in strict arrival order. Permits return when
// their Permit object ends; a waiter whose wait is cancelled leaves the queue.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/runtime/waiter.h"

namespace quorvane::rt {

class Semaphore {
 public:
  // The most permits one semaphore holds.
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) { o.n_ = 0; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    std::size_t count() const { return n_; }
    // Returns the permits now instead of at the end of the object.
    void release();
    // Keeps the permits out of the semaphore for good.
    void forget() { s_.reset(); n_ = 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<void> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<void> s_;
    std::size_t n_ = 0;
  };

  // `permits` above kMaxPermits is clamped to it.
  explicit Semaphore(std::size_t permits);

  // Permits now, without waiting; nothing when too few are free or others are waiting.
  std::optional<Permit> try_acquire(std::size_t n = 1) const;
  // Waits in line for `n` permits; nothing when the wait was cancelled or the semaphore
  // was closed.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  // Wakes every waiter empty-handed; later acquisitions fail at once.
  void close() const;

  std::size_t available() const;
  std::size_t waiters() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorvane::rt
