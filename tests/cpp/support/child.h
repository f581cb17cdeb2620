#pragma once
// A bounded wait for a forked child: one that hangs (on a lock a fork left taken, say) fails its
// test, killed, instead of holding the whole run until the watchdog ends it.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace quorvane::testing {

// Past what any child of these tests needs, however loaded the machine: their own waits end
// within kWaitLimit (support/eventually.h).
inline constexpr std::chrono::seconds kChildLimit{30};

// The child's status as waitpid gives it; nullopt when it has not ended within `limit` (it is
// killed and reaped then) or cannot be waited for.
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::steady_clock::duration limit = kChildLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// How a child ended, as one number: its exit code, or 128 and the signal that ended it.
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs `body` in a forked child and gives how it ended (exit_code), -1 when it did not end within
// kChildLimit (the child of a fork that left a lock taken hangs on it; it is killed), or -2 when no
// child could be forked.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(body());
  const auto status = wait_for_child(pid);
  return status ? exit_code(*status) : -1;
}

}  // namespace quorvane::testing
