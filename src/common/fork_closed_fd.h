#pragma once
// ForkClosedFd: a descriptor of this process that no child forked from it keeps. At every fork()
// the child's copies of all of them are closed by the fork itself, before any code of the child
// runs, and each reads as closed there from then on, so nothing in the child closes one by its
// number later, when the number may name a file the child opened for itself. For descriptors
// whose copy in a child is a fault of its own: a listening socket a child keeps holds its port,
// and takes connections nobody serves, after the parent is gone.
//
// "This process's descriptor" below is the number and the reference it holds to the open file;
// the open file itself (a socket, say) is shared with every other process that has a copy.
#include "common/result.h"

namespace quorvane {
namespace detail {
struct ForkClosedSlot;
}

class ForkClosedFd {
 public:
  ForkClosedFd() = default;  // holds none
  // Takes over `fd`; an errno value (with `fd` closed) when forks cannot be watched in this process.
  static Result<ForkClosedFd, int> adopt(int fd);
  ~ForkClosedFd() { close(); }
  ForkClosedFd(ForkClosedFd&& other) noexcept;
  ForkClosedFd& operator=(ForkClosedFd&& other) noexcept;
  ForkClosedFd(const ForkClosedFd&) = delete;
  ForkClosedFd& operator=(const ForkClosedFd&) = delete;

  // This process's descriptor, for the holder's own calls on it: -1 when none is held, once
  // closed, and in a child forked since it was taken over. In this process only the holder
  // closes it, so the number stays valid while the holder uses it.
  int get() const;
  // A close-on-exec duplicate of this process's descriptor, itself closed in a child at the fork;
  // an errno value when none is held or the system refuses.
  Result<ForkClosedFd, int> duplicate() const;
  // Closes this process's descriptor, after shutdown(SHUT_RDWR) when `shut_down` is set (which
  // acts on the socket every holder shares: the one to stop listening for all). Idempotent;
  // closes nothing in a forked child, whose copy went at the fork.
  void close(bool shut_down = false) noexcept;

 private:
  explicit ForkClosedFd(detail::ForkClosedSlot* slot) : slot_(slot) {}
  detail::ForkClosedSlot* slot_ = nullptr;
};

}  // namespace quorvane
