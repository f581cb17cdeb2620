#pragma once
// Answer bytes built and not yet handed to the network, across all of the server's
// connections. A client that stops reading keeps what was built for it; these bounds keep that
// from growing with the number of streams, connections or cache entries.
#include <algorithm>
#include <atomic>
#include <cstddef>

#include "proxy/server/status/answer.h"

namespace quorvane::engine {

class AnswerBudget : public server::status::BodyBudget {
 public:
  // `total` bounds every connection together; `reserve` is what each connection may hold
  // whatever the total, so short answers (a health probe) still pass while slow readers hold it.
  AnswerBudget(std::size_t total, std::size_t reserve) : total_(total), reserve_(reserve) {}

  // Takes `bytes` for a connection that already holds `held`. An answer larger than the whole
  // total still passes when nobody else holds anything.
  bool try_take(std::size_t bytes, std::size_t held) { return take(bytes, held, true); }
  // As try_take, for a body taken in steps while it is built, which never passes the total.
  bool try_grow(std::size_t bytes, std::size_t held) override { return take(bytes, held, false); }
  void give_back(std::size_t bytes) override { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t room() const override {
    const auto used = in_use();
    return std::max(reserve_, used < total_ ? total_ - used : 0);
  }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool take(std::size_t bytes, std::size_t held, bool alone_passes);

  const std::size_t total_, reserve_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace quorvane::engine
