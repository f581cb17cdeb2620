#include "common/release_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each test has a release of its own: a ReleaseThread lives as long as the process.
std::atomic<int> g_runs[4];
std::atomic<bool> g_slow{false};
std::atomic<std::thread::id> g_last_thread{};

template <int N>
bool count_run() noexcept {
  g_last_thread.store(std::this_thread::get_id());
  while (g_slow.load()) std::this_thread::sleep_for(1ms);
  g_runs[N].fetch_add(1);
  return false;
}

TEST(ReleaseThread, ABurstOfNotesGivesOneReleaseAfterTheDelayOffTheNotingThread) {
  auto* r = new ReleaseThread(&count_run<0>, {.delay = 200ms, .at_once = std::size_t{1} << 40, .linger = 60s});
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1'000; ++i) r->note(100);
  ASSERT_TRUE(testing::eventually([] { return g_runs[0].load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_NE(g_last_thread.load(), std::this_thread::get_id());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(g_runs[0].load(), 1) << "a release with nothing noted since the last";
  // Notes after a release start the next one; past the bytes for at once it does not wait.
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[0].load() == 2; }));
  EXPECT_EQ(r->counts().started, 1u) << "one thread serves every release while it has work";
  EXPECT_EQ(r->counts().releases, 2u);
}

TEST(ReleaseThread, PastTheBytesForAtOnceTheReleaseStartsWithoutWaitingTheDelay) {
  auto* r = new ReleaseThread(&count_run<1>, {.delay = 3600s, .at_once = 1 << 20, .linger = 60s});
  r->note(1);  // starts the thread, which waits the hour out
  ASSERT_TRUE(testing::eventually([&] { return r->running(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_runs[1].load(), 0);
  r->note(1 << 20);
  EXPECT_TRUE(testing::eventually([] { return g_runs[1].load() == 1; }));
}

TEST(ReleaseThread, TheThreadEndsOnceIdleAndTheNextNoteStartsAnother) {
  auto* r = new ReleaseThread(&count_run<2>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 100ms});
  EXPECT_FALSE(r->running()) << "no thread before anything is noted";
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[2].load() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return !r->running(); })) << "an idle thread stays";
  // Notes racing the thread's end: each is released, by that thread or one started anew.
  for (int round = 0; round < 50; ++round) {
    const int runs = g_runs[2].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(90 + round % 20));
    r->note(1);
    ASSERT_TRUE(testing::eventually([&] { return g_runs[2].load() > runs; })) << "round " << round;
  }
  EXPECT_GE(r->counts().started, 2u);
}

// A child forked while the thread runs a release has no such thread: its own notes start one of
// its own, and the parent's goes on.
TEST(ReleaseThread, AForkedChildStartsItsOwnThread) {
  auto* r = new ReleaseThread(&count_run<3>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 60s});
  g_slow = true;
  r->note(1);
  ASSERT_TRUE(testing::eventually([&] { return g_last_thread.load() != std::thread::id{}; }));
  ASSERT_TRUE(r->running());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_slow = false;
    const int before = g_runs[3].load();
    r->note(1);
    ::_exit(testing::eventually([&] { return g_runs[3].load() == before + 1; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  g_slow = false;
  EXPECT_TRUE(testing::eventually([] { return g_runs[3].load() == 1; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's note was never released";
}

}  // namespace
}  // namespace quorvane
