#pragma once
// How a runtime starts its threads, so that tests can make a start fail.
#include <functional>
#include <thread>

namespace quorvane::rt {

// Starts a thread that runs `body`; throws, as std::thread does, when the system refuses.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

}  // namespace quorvane::rt
