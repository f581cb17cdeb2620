#include "common/fork_closed_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/turns.h"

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

// What the child of one fork in the stress below found: 0 when all was well.
enum ChildFault {
  kKeptACopy = 1,      // a listed descriptor (or one being closed or duplicated) is open in the child
  kLostAFile = 2,      // a descriptor of the parent's own, never listed, is closed in the child
  kStillNamed = 3,     // a holder still names a number in the child
  kClosedByNumber = 4, // closing a holder in the child closed a file the child put at an old number
  kCannotAdopt = 5,    // the child cannot list a descriptor of its own
};

TEST(ForkClosedFd, ForksAmidThreadsDuplicatingAndClosingLeaveEachChildExactlyItsOwnFiles) {
  // Threads duplicate listed descriptors and close them without pause while this thread forks.
  // Whatever step of a duplicate or close a fork falls in, the child holds none of the listed
  // descriptors (nor one half closed or half listed), keeps every other descriptor, can close
  // every holder without waiting for a thread it does not have, and closes nothing by number.
  Pipe p;
  auto adopted = ForkClosedFd::adopt(p.write);
  ASSERT_TRUE(adopted.ok());
  const ForkClosedFd base = std::move(adopted).value();

  // Every descriptor open now is the process's own but the listed one. Threads of the process
  // other than the duplicating ones may open and close their own meanwhile (a transport's threads
  // ending the connections of earlier tests, say), so each is told by its file: a copy of a listed
  // descriptor is the pipe anywhere but at its read end's number, and a file kept is the one that
  // was at its number.
  constexpr int kThreads = 3;
  constexpr std::size_t kHeldPerThread = 16;
  int bound = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (is_open(fd)) bound = fd + 1;
  }
  // A new descriptor takes the lowest free number: every duplicate, even one in flight, is below.
  bound += kThreads * (kHeldPerThread + 1) + 8;
  // The pipe, whose write end is listed (and every duplicate of it) and whose read end is kept.
  struct stat pipe_file {};
  ASSERT_EQ(::fstat(base.get(), &pipe_file), 0);
  const auto of_the_pipe = [&pipe_file](const struct stat& st) {
    return st.st_dev == pipe_file.st_dev && st.st_ino == pipe_file.st_ino;
  };
  // Only async-signal-safe calls: the child uses these too.
  const auto listed_copy = [&](int fd) {
    struct stat st {};
    return fd != p.read && ::fstat(fd, &st) == 0 && of_the_pipe(st);
  };
  std::vector<char> kept(bound, 0);
  std::vector<std::pair<dev_t, ino_t>> file(bound);
  // The files the child is to keep: every one open now but the listed descriptor's copies.
  const auto note_kept = [&] {
    for (int fd = 0; fd < bound; ++fd) {
      struct stat st {};
      kept[fd] = ::fstat(fd, &st) == 0 && (fd == p.read || !of_the_pipe(st));
      file[fd] = {st.st_dev, st.st_ino};
    }
  };
  // Whether the file kept at `fd` is there still.
  const auto kept_there = [&](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == file[fd].first && st.st_ino == file[fd].second;
  };
  note_kept();

  // The threads share one CPU, and this thread forks from it: it runs there only once the
  // scheduler has stopped one of them, wherever that one was, inside a duplicate or a close as
  // likely as between two. Each thread on a CPU of its own is inside one for a microsecond or so
  // at a time, and few forks fell there: a close that let go of the lock before closing its
  // descriptor was caught in fewer than half the runs of 200 forks on an idle machine, or in a
  // test process of 500 MiB.
  cpu_set_t own, shared;
  CPU_ZERO(&own);
  CPU_ZERO(&shared);
  const int cpu = ::sched_getcpu();
  const bool pinned = cpu >= 0 && ::pthread_getaffinity_np(::pthread_self(), sizeof own, &own) == 0;
  if (pinned) CPU_SET(cpu, &shared);

  std::array<std::array<ForkClosedFd, kHeldPerThread>, kThreads> held;
  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  std::vector<std::thread> threads;
  for (auto& mine : held) {
    threads.emplace_back([&, &mine = mine] {
      if (pinned) ::pthread_setaffinity_np(::pthread_self(), sizeof shared, &shared);
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        ForkClosedFd& h = mine[i % mine.size()];
        if (h.get() >= 0) {
          h.close();
        } else if (auto dup = base.duplicate(); dup.ok()) {
          h = std::move(dup).value();  // closes nothing: h holds none
        }
        turns.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The first fork only once every thread is under way.
  while (turns.load() < kThreads * 100) std::this_thread::yield();

  // Only async-signal-safe calls and the holders' own, no allocation: the child of a process
  // with threads may find any other lock taken for good.
  const auto child = [&]() -> int {
    ::alarm(10);  // a child waiting for a lock nobody in it will give back ends by the alarm
    for (int fd = 0; fd < bound; ++fd) {
      if (listed_copy(fd)) return kKeptACopy;
      if (kept[fd] && !kept_there(fd)) return kLostAFile;
    }
    if (base.get() != -1) return kStillNamed;
    for (auto& mine : held) {
      for (auto& h : mine) {
        if (h.get() != -1) return kStillNamed;
      }
    }
    // The child's own files take every free number, those the holders had among them.
    const int own = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own < 0) return kClosedByNumber;
    for (int fd = 0; fd < bound; ++fd) {
      if (!kept[fd] && fd != own && ::dup2(own, fd) != fd) return kClosedByNumber;
    }
    for (auto& mine : held) {
      for (auto& h : mine) h.close();
    }
    for (int fd = 0; fd < bound; ++fd) {
      if (!is_open(fd)) return kClosedByNumber;
    }
    const int spare = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto mine = ForkClosedFd::adopt(spare);
    if (!mine.ok() || mine->get() != spare) return kCannotAdopt;
    mine->close();
    if (is_open(spare)) return kCannotAdopt;
    return 0;
  };

  // Sharing the threads' CPU, forks fell inside such a close within the first 25 in most runs, and
  // past the 60th in one of a hundred.
  quorvane::testing::Turns forks(60, std::chrono::seconds(3));
  int status = 0, killed_by = 0, wait_errno = 0;
  while (status == 0 && killed_by == 0 && wait_errno == 0 && forks.next()) {
    if (pinned) ::pthread_setaffinity_np(::pthread_self(), sizeof shared, &shared);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (pinned) ::sched_setaffinity(0, sizeof own, &own);  // alone, not behind the parent's threads
      ::_exit(child());
    }
    if (pinned) ::pthread_setaffinity_np(::pthread_self(), sizeof own, &own);
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) {
      wait_errno = errno;
    } else if (WIFEXITED(wstatus)) {
      status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
      killed_by = WTERMSIG(wstatus);
    }
    bool all_there = true;
    for (int fd = 0; fd < bound; ++fd) all_there = all_there && (!kept[fd] || kept_there(fd));
    if (!all_there) {
      // Another thread closed a file of its own, or put another at its number: the fork tells
      // nothing of what the child lost. The files from now on are those there now.
      if (status == kLostAFile) status = 0;
      note_kept();
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(wait_errno, 0) << "fork or wait failed at fork " << forks.taken();
  EXPECT_EQ(status, 0) << "child of fork " << forks.taken();
  EXPECT_EQ(killed_by, 0) << "child of fork " << forks.taken()
                          << (killed_by == SIGALRM ? ": it hung" : ": killed by a signal");
  // The parent's own holders still work: the listed descriptor carries what goes in.
  ASSERT_EQ(::write(base.get(), "a", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(p.read, &got, 1), 1);
  EXPECT_EQ(got, 'a');
}

}  // namespace
