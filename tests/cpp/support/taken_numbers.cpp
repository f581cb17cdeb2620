#include "support/taken_numbers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<bool> g_armed{false};
std::atomic<int> g_taken{-1};

bool connecting(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_SYN_SENT;
}

long close_number(int fd) { return ::syscall(SYS_close, fd); }
}  // namespace

// Defined in the binary and exported, it comes before the C library's, for the libraries the
// binary loads too (curl's own closes among them).
extern "C" __attribute__((visibility("default"))) int close(int fd) {
  const bool take = g_armed.load(std::memory_order_relaxed) && connecting(fd) && g_armed.exchange(false);
  const long closed = close_number(fd);
  if (take && closed == 0) {
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    int held = any;
    if (any >= 0 && any != fd) {
      held = ::fcntl(any, F_DUPFD_CLOEXEC, fd);  // the lowest free number from fd on
      close_number(any);
    }
    if (held == fd) {
      g_taken.store(fd);
    } else if (held >= 0) {
      close_number(held);
    }
  }
  return static_cast<int>(closed);
}

namespace quorvane::testing {

void take_number_of_next_attempt_closed() {
  g_taken.store(-1);
  g_armed.store(true);
}

void stop_taking_numbers() { g_armed.store(false); }

int taken_number() { return g_taken.load(); }

}  // namespace quorvane::testing
