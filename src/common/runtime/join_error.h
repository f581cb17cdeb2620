#pragma once
// Why a task gave no value: it was aborted (or its runtime shut down first), or it failed
// with an exception, whose text is kept.
#include <cstdint>
#include <string>

namespace quorvane::rt {

struct JoinError {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

}  // namespace quorvane::rt
