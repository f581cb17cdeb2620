#pragma once
// Repeated work that lasts a while by the clock, with a floor of turns, where a fixed count of them
// would not do: a turn that forks copies the whole test process, which late in a long run on a
// loaded machine takes a good part of a second, and a count that suits an idle machine outran the
// run's limit there.
#include <chrono>

namespace quorvane::testing {

class Turns {
 public:
  // At least `least` turns, and more until `time` has passed since this was made.
  Turns(int least, std::chrono::steady_clock::duration time)
      : least_(least), until_(std::chrono::steady_clock::now() + time) {}

  // Whether another turn is due; it is counted taken.
  bool next() {
    if (taken_ >= least_ && std::chrono::steady_clock::now() >= until_) return false;
    ++taken_;
    return true;
  }
  int taken() const { return taken_; }

 private:
  const int least_;
  const std::chrono::steady_clock::time_point until_;
  int taken_ = 0;
};

}  // namespace quorvane::testing
