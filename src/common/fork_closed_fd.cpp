#include "common/fork_closed_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace quorvane {
namespace detail {

// One descriptor's place in the process-wide list. Places are never freed, only reused, so the
// list a child walks at the fork holds no freed memory.
struct ForkClosedSlot {
  std::atomic<int> fd{-1};
  bool used = false;  // held by a ForkClosedFd
  ForkClosedSlot* next = nullptr;
};

}  // namespace detail

namespace {

using Slot = detail::ForkClosedSlot;

// Guards the list and every change to a slot's descriptor. The fork machinery takes it before
// the fork (the prepare handler) and gives it back on both sides, so that no fork falls between
// a thread's closing a descriptor and its forgetting the number, or between its making a
// duplicate and listing it; the child's handler, holding it, meets a settled list.
std::mutex g_m;
Slot* g_slots = nullptr;

void before_fork() { g_m.lock(); }
void after_fork_in_parent() { g_m.unlock(); }
// In the child, before any of its code runs: its copies go, and their numbers are forgotten.
void after_fork_in_child() {
  for (Slot* slot = g_slots; slot != nullptr; slot = slot->next) {
    if (const int fd = slot->fd.exchange(-1, std::memory_order_relaxed); fd >= 0) ::close(fd);
  }
  g_m.unlock();  // taken by this same thread in before_fork
}

// 0 once the handlers are in place, else the errno value pthread_atfork gave.
int watch_forks() {
  static const int failed = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return failed;
}

// A slot holding `fd` (the lock held).
Slot* take_slot(int fd) {
  Slot* slot = g_slots;
  while (slot != nullptr && slot->used) slot = slot->next;
  if (slot == nullptr) {
    slot = new Slot;
    slot->next = g_slots;
    g_slots = slot;
  }
  slot->used = true;
  slot->fd.store(fd, std::memory_order_relaxed);
  return slot;
}

}  // namespace

Result<ForkClosedFd, int> ForkClosedFd::adopt(int fd) {
  if (const int failed = watch_forks(); failed != 0) {
    ::close(fd);
    return err(failed);
  }
  std::lock_guard lock(g_m);
  return ForkClosedFd(take_slot(fd));
}

ForkClosedFd::ForkClosedFd(ForkClosedFd&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

ForkClosedFd& ForkClosedFd::operator=(ForkClosedFd&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

int ForkClosedFd::get() const { return slot_ == nullptr ? -1 : slot_->fd.load(std::memory_order_relaxed); }

Result<ForkClosedFd, int> ForkClosedFd::duplicate() const {
  std::lock_guard lock(g_m);
  const int fd = get();
  if (fd < 0) return err(EBADF);
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return err(errno);
  return ForkClosedFd(take_slot(dup));
}

void ForkClosedFd::close(bool shut_down) noexcept {
  if (slot_ == nullptr) return;
  std::lock_guard lock(g_m);
  if (const int fd = slot_->fd.exchange(-1, std::memory_order_relaxed); fd >= 0) {
    if (shut_down) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  slot_->used = false;
  slot_ = nullptr;
}

}  // namespace quorvane
