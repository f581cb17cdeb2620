#include "common/fork_closed_fd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

using quorvane::ForkClosedFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The exit status of a forked child running `body` (which returns the status to leave with).
template <class Body>
int in_forked_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) std::tie(read, write) = std::pair(fds[0], fds[1]);
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
  }
};

TEST(ForkClosedFd, AForkedChildHoldsNoCopyAndClosesNothingItsOwnByTheOldNumbers) {
  Pipe p;
  auto held = ForkClosedFd::adopt(p.write);
  ASSERT_TRUE(held.ok());
  auto dup = held->duplicate();
  ASSERT_TRUE(dup.ok());
  const int numbers[] = {held->get(), dup->get()};
  const int status = in_forked_child([&] {
    for (int n : numbers) {
      if (is_open(n)) return 1;  // the child's copy outlived the fork
    }
    if (held->get() != -1 || dup->get() != -1 || held->duplicate().error() != EBADF) return 2;
    // Files of the child's own take the old numbers, as daemonising code's would.
    const int own = ::open("/dev/null", O_WRONLY);
    for (int n : numbers) {
      if (::dup2(own, n) != n) return 3;
    }
    held->close();
    *dup = ForkClosedFd();
    for (int n : numbers) {
      if (::write(n, "x", 1) != 1) return 4;  // closed by number
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent's descriptors are untouched: the pipe still carries what goes in at either.
  ASSERT_EQ(::write(held->get(), "a", 1), 1);
  ASSERT_EQ(::write(dup->get(), "b", 1), 1);
  char got[2] = {};
  ASSERT_EQ(::read(p.read, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
}

TEST(ForkClosedFd, MovesCarryTheDescriptorAndCloseIsIdempotent) {
  Pipe p;
  auto adopted = ForkClosedFd::adopt(p.write);
  ASSERT_TRUE(adopted.ok());
  ForkClosedFd a = std::move(adopted).value();
  ForkClosedFd b(std::move(a));
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), p.write);
  ForkClosedFd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), p.write);
  EXPECT_TRUE(is_open(p.write));
  auto dup = c.duplicate();
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  c.close();
  c.close();
  EXPECT_FALSE(is_open(p.write));
  EXPECT_EQ(c.duplicate().error(), EBADF);
  EXPECT_TRUE(is_open(dup->get()));  // a duplicate is closed by its own holder only
}

}  // namespace
