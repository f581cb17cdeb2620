#pragma once
// What the module keeps for the rest of the process, never released: parts whose release is no
// longer possible, because they hold interpreter references while the interpreter exits, or
// shares of threads (and of locks those threads may have held) that a forked child does not
// have. They stay reachable from one list, so a leak checker tells them from lost memory.
#include <memory>

namespace quorvane::py {

// Keeps `what` (a unique_ptr or shared_ptr of anything converts). Takes no lock: a forked child
// may call it while a thread of its parent held one at the fork.
void leave_behind(std::shared_ptr<const void> what) noexcept;

}  // namespace quorvane::py
