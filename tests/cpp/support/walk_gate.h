#pragma once
// Holds walks, once they have read the cache, until the test lets them through: a test can gather
// requests behind a walk it knows is running.
#include <condition_variable>
#include <mutex>

namespace quorvane::testing {

struct WalkGate {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, let_through = 0;

  // Called by a walk: counts it as started and waits until it is let through.
  void pass() {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return let_through >= started; });
  }
  // Lets the first `walks` walks through, those waiting and those still to come.
  void open(int walks) {
    std::lock_guard lock(m);
    let_through = walks;
    cv.notify_all();
  }
  int started_walks() {
    std::lock_guard lock(m);
    return started;
  }
};

}  // namespace quorvane::testing
