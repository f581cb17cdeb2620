#include "common/release_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/eventually.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each test has a release of its own, counted in its own slot: a ReleaseThread lives as long as
// the process, so each run of a test makes another, and the test clears its slot first.
constexpr int kSlots = 12;
std::atomic<int> g_runs[kSlots];
std::atomic<bool> g_slow{false};
std::atomic<std::thread::id> g_last_thread{};
char g_last_name[16];  // the releasing thread's, written before its run is counted

template <int N>
ReleaseThread::Left count_run() noexcept {
  g_last_thread.store(std::this_thread::get_id());
  (void)::pthread_getname_np(::pthread_self(), g_last_name, sizeof g_last_name);
  while (g_slow.load()) std::this_thread::sleep_for(1ms);
  g_runs[N].fetch_add(1);
  return ReleaseThread::Left::Nothing;
}

// Clears what a test reads of the counts shared by every run of it.
void fresh(int slot) {
  g_runs[slot] = 0;
  g_slow = false;
  g_last_thread = std::thread::id{};
}

TEST(ReleaseThread, ABurstOfNotesGivesOneReleaseAfterTheDelayOffTheNotingThread) {
  fresh(0);
  auto* r = new ReleaseThread(&count_run<0>, {.delay = 200ms, .at_once = std::size_t{1} << 40, .linger = 60s});
  r->hold();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1'000; ++i) r->note(100);
  ASSERT_TRUE(testing::eventually([] { return g_runs[0].load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_NE(g_last_thread.load(), std::this_thread::get_id());
  // Told apart from the program's own threads by its name.
  EXPECT_STREQ(g_last_name, "qv-release");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(g_runs[0].load(), 1) << "a release with nothing noted since the last";
  // Notes after a release start the next one; past the bytes for at once it does not wait.
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[0].load() == 2; }));
  EXPECT_EQ(r->counts().started, 1u) << "one thread serves every release while it is held";
  EXPECT_EQ(r->counts().releases, 2u);
  r->let_go();
}

// Past the bytes for at once a release need not wait the delay out, but it follows the last one
// no sooner than the delay: steady frees (a cache that evicts as fast as it inserts) are taken
// again at once, and given back more often they would only be faulted in anew.
TEST(ReleaseThread, PastTheBytesForAtOnceAReleaseStartsWithoutWaitingTheDelayButNotRightAfterTheLast) {
  fresh(1);
  auto* r = new ReleaseThread(&count_run<1>, {.delay = 3600s, .at_once = 1 << 20, .linger = 60s});
  r->note(1);  // starts the thread, which waits the hour out
  ASSERT_TRUE(testing::eventually([&] { return r->running(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_runs[1].load(), 0);
  r->note(1 << 20);
  ASSERT_TRUE(testing::eventually([] { return g_runs[1].load() == 1; }));
  r->note(1 << 20);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_runs[1].load(), 1) << "a release at once right after the last";
}

TEST(ReleaseThread, TheThreadEndsOnceIdleAndTheNextNoteStartsAnother) {
  fresh(2);
  auto* r = new ReleaseThread(&count_run<2>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 100ms});
  r->hold();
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
  r->let_go();
}

// Held by no one (no engine runs), the thread ends as soon as its release leaves nothing noted,
// however long it would linger held; the last let_go ends an idle thread at once.
TEST(ReleaseThread, HeldByNoOneTheThreadEndsOnceWhatWasNotedWentBack) {
  fresh(3);
  auto* r = new ReleaseThread(&count_run<3>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 3600s});
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[3].load() == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return !r->running(); })) << "the thread stayed with no one holding it";
  r->hold();
  r->hold();
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[3].load() == 2; }));
  EXPECT_TRUE(r->running()) << "held, the thread waits for more";
  r->let_go();
  r->note(1);
  ASSERT_TRUE(testing::eventually([] { return g_runs[3].load() == 3; }));
  EXPECT_TRUE(r->running()) << "still held once";
  r->let_go();
  EXPECT_TRUE(testing::eventually([&] { return !r->running(); })) << "the last let_go left the thread waiting";
  EXPECT_EQ(r->counts().started, 2u);
}

// A release that bounds its own work: it leaves more for its first `g_more_runs` runs, then nothing.
// With `g_noting` set, each run notes a byte there as it goes (another thread frees meanwhile).
std::atomic<int> g_more_runs{0};
std::atomic<ReleaseThread*> g_noting{nullptr};

template <int N>
ReleaseThread::Left run_in_slices() noexcept {
  const int run = g_runs[N].fetch_add(1) + 1;
  if (ReleaseThread* r = g_noting.load()) r->note(1);
  return run <= g_more_runs.load() ? ReleaseThread::Left::More : ReleaseThread::Left::Nothing;
}

// A release that stops at its bound with more left runs again after a rest, without a note and
// without waiting out the delay, until it leaves nothing; then the thread, held by no one, ends.
TEST(ReleaseThread, AReleaseThatLeavesMoreRunsAgainAfterARestUntilItLeavesNothing) {
  fresh(9);
  g_more_runs = 20;
  g_noting = nullptr;
  auto* r = new ReleaseThread(&run_in_slices<9>, {.delay = 3600s, .at_once = 1, .linger = 3600s});
  const auto began = std::chrono::steady_clock::now();
  r->note(1);  // past the bytes for at once: the first run comes now
  EXPECT_TRUE(testing::eventually([] { return g_runs[9].load() == 21; }))
      << g_runs[9].load() << " of 21 runs: what a run left waits for a note, or the delay";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20 * ReleaseThread::kLeastRest) << "no rest between runs";
  EXPECT_TRUE(testing::eventually([&] { return !r->running(); })) << "the thread stayed once nothing was left";
  EXPECT_EQ(g_runs[9].load(), 21);
  EXPECT_EQ(r->counts().started, 1u);
}

// Frees noted while such a release runs do not hold back what it left: the next run still comes
// after a rest, and takes them too (another thread freeing a block now and then had the rest wait
// the delay a run). Once a run leaves nothing, what was noted during it is paced as any frees are:
// it waits out the delay.
TEST(ReleaseThread, FreesNotedWhileAReleaseLeavesMoreDoNotHoldBackTheRestButThoseAfterItWaitTheDelay) {
  fresh(10);
  g_more_runs = 20;
  auto* r = new ReleaseThread(&run_in_slices<10>, {.delay = 3600s, .at_once = 1, .linger = 3600s});
  g_noting = r;
  r->note(1);
  EXPECT_TRUE(testing::eventually([] { return g_runs[10].load() == 21; }))
      << g_runs[10].load() << " of 21 runs: frees noted during a run had what it left wait the delay";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_runs[10].load(), 21) << "what was noted during the last run went back without waiting out the delay";
  g_noting = nullptr;
}

// A release that leaves `g_leaves` on its first run, and nothing on any later one.
std::atomic<ReleaseThread::Left> g_leaves{ReleaseThread::Left::Nothing};

template <int N>
ReleaseThread::Left leave_once() noexcept {
  return g_runs[N].fetch_add(1) == 0 ? g_leaves.load() : ReleaseThread::Left::Nothing;
}

// Set to 1, holds the thread where it comes out of its next release (2 while there) until set to 3.
std::atomic<int> g_out_of_release{0};

void hold_out_of_release() {
  int armed = 1;
  if (!g_out_of_release.compare_exchange_strong(armed, 2)) return;
  while (g_out_of_release.load() == 2) std::this_thread::sleep_for(1ms);
}

// A child forked as a release ends, once the thread no longer counts as releasing, owes what the
// release left as the parent does (its own thread runs it, after the delay or a rest), and nothing
// when it left nothing. What the release left has to be recorded by then: a child forked just
// before it was kept what lay past a release's bound for good.
TEST(ReleaseThread, AChildForkedAsAReleaseEndsOwesWhatItLeft) {
  struct Case {
    const char* name;
    ReleaseThread::Left left;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {{"it left nothing", ReleaseThread::Left::Nothing, 10ms},
                        {"it kept something for later", ReleaseThread::Left::Later, 10ms},
                        {"it stopped at its bound, the delay an hour", ReleaseThread::Left::More, 3600s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(11);
    g_leaves = c.left;
    g_out_of_release = 1;
    auto* r = new ReleaseThread(&leave_once<11>, {.delay = c.delay, .at_once = 1, .linger = 3600s},
                                {.released = &hold_out_of_release});
    r->note(1);  // past the bytes for at once: the release comes now
    const bool held = testing::eventually([] { return g_out_of_release.load() == 2; });
    // In the child, the release's first run was counted before the fork; its own run is the second.
    const int status = !held ? -3 : testing::in_child([r, &c] {
      r->resume_after_fork();
      if (c.left == ReleaseThread::Left::Nothing) return r->running() ? 2 : 0;
      return testing::eventually([] { return g_runs[11].load() == 2; }) ? 0 : 1;
    });
    g_out_of_release = 3;
    ASSERT_TRUE(held) << "the thread never came out of its release";
    EXPECT_EQ(status, 0) << "1: the child never ran what the release left; 2: it started a thread with nothing owed; "
                            "-1: it hung";
    // The parent gives back what its release left, and its thread, held by no one, ends.
    const int runs = c.left == ReleaseThread::Left::Nothing ? 1 : 2;
    EXPECT_TRUE(testing::eventually([&] { return g_runs[11].load() == runs && !r->running(); }))
        << g_runs[11].load() << " runs of " << runs;
  }
}

// A note that comes as the thread ends (it found nothing noted and has yet to say it no longer
// runs, so the note only wakes it) is released all the same.
std::atomic<ReleaseThread*> g_note_as_it_ends{nullptr};

void note_as_it_ends() {
  if (ReleaseThread* r = g_note_as_it_ends.exchange(nullptr)) r->note(1);
}

TEST(ReleaseThread, ANoteAsTheThreadEndsIsReleased) {
  fresh(4);
  auto* r = new ReleaseThread(&count_run<4>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 3600s},
                              {.ending = &note_as_it_ends});
  g_note_as_it_ends = r;
  r->note(1);
  EXPECT_TRUE(testing::eventually([] { return g_runs[4].load() == 2; }))
      << g_runs[4].load() << " releases: the note made as the thread ended waits for another";
  EXPECT_EQ(g_note_as_it_ends.load(), nullptr);
}

// A start the system refused is tried again by a later note.
std::atomic<int> g_refusals{0};

int refuse_some(pthread_t* t, const pthread_attr_t* attr, void* (*f)(void*), void* arg) {
  if (g_refusals.load() > 0) {
    g_refusals.fetch_sub(1);
    return EAGAIN;
  }
  return ::pthread_create(t, attr, f, arg);
}

TEST(ReleaseThread, AStartTheSystemRefusedIsTriedAgainByALaterNote) {
  fresh(5);
  g_refusals = 1;
  auto* r = new ReleaseThread(&count_run<5>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 60s},
                              {.create = &refuse_some});
  r->hold();
  r->note(1);
  EXPECT_EQ(g_refusals.load(), 0) << "no thread was asked for";
  EXPECT_FALSE(r->running());
  EXPECT_TRUE(testing::eventually([&] {
    r->note(1);
    return g_runs[5].load() > 0;
  })) << "the refused start was never tried again";
  EXPECT_TRUE(testing::eventually([&] { return r->counts().started == 1; })) << r->counts().started;
  r->let_go();
}

// A child forked while the thread runs a release has no such thread: its own notes start one of
// its own, and the parent's goes on.
TEST(ReleaseThread, AForkedChildStartsItsOwnThread) {
  fresh(6);
  auto* r = new ReleaseThread(&count_run<6>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 60s});
  g_slow = true;
  r->note(1);
  ASSERT_TRUE(testing::eventually([&] { return g_last_thread.load() != std::thread::id{}; }));
  ASSERT_TRUE(r->running());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_slow = false;
    const int before = g_runs[6].load();
    r->note(1);
    ::_exit(testing::eventually([&] { return g_runs[6].load() == before + 1; }) ? 0 : 1);
  }
  const auto status = testing::wait_for_child(pid);
  g_slow = false;
  EXPECT_TRUE(testing::eventually([] { return g_runs[6].load() == 1; }));
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the child's note was never released";
}

// A child forked between notes and their release, or during the release, resumes it without a
// note of its own; one forked with nothing owed starts no thread.
TEST(ReleaseThread, AForkedChildResumesWhatWasOwedAtTheFork) {
  fresh(7);
  auto* r = new ReleaseThread(&count_run<7>, {.delay = 200ms, .at_once = std::size_t{1} << 40, .linger = 60s});
  // Each child resumes as the owner's fork handler would, and exits 0 once released (1: never),
  // or 2 when it started a thread with nothing owed; -1: it did not end.
  auto in_child = [r](bool owed) {
    return testing::in_child([r, owed] {
      g_slow = false;
      const int before = g_runs[7].load();
      r->resume_after_fork();
      if (!owed) return r->running() ? 2 : 0;
      return testing::eventually([&] { return g_runs[7].load() > before; }) ? 0 : 1;
    });
  };
  r->note(1);  // released 200 ms from now
  EXPECT_EQ(in_child(true), 0) << "forked before the release";
  ASSERT_TRUE(testing::eventually([] { return g_runs[7].load() == 1; }));
  EXPECT_EQ(in_child(false), 0) << "forked with nothing owed";
  g_slow = true;
  g_last_thread = std::thread::id{};
  r->note(1);
  // The release under way, held by g_slow.
  ASSERT_TRUE(testing::eventually([] { return g_last_thread.load() != std::thread::id{}; }));
  EXPECT_EQ(in_child(true), 0) << "forked during the release";
  g_slow = false;
  EXPECT_TRUE(testing::eventually([] { return g_runs[7].load() == 2; }));
}

// A child of a process whose engines hold the thread holds none of that: its thread ends once
// what was noted went back, however long a held one would wait for more.
TEST(ReleaseThread, AForkedChildHoldsNoneOfWhatItsParentHeld) {
  fresh(8);
  auto* r = new ReleaseThread(&count_run<8>, {.delay = 10ms, .at_once = std::size_t{1} << 40, .linger = 3600s});
  r->hold();
  r->hold();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    r->note(1);
    if (!testing::eventually([] { return g_runs[8].load() == 1; })) ::_exit(1);
    ::_exit(testing::eventually([&] { return !r->running(); }) ? 0 : 2);
  }
  const auto status = testing::wait_for_child(pid);
  r->let_go();
  r->let_go();
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  EXPECT_EQ(testing::exit_code(*status), 0)
      << "1: the child's note was never released; 2: its thread waited for more as if held";
}

}  // namespace
}  // namespace quorvane
