#include "common/body.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/address_space.h"
#include "support/child.h"
#include "support/eventually.h"

namespace quorvane {
namespace {

// Whether the page holding `p` is mapped at all (mincore fails with ENOMEM on an unmapped one).
bool mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
  return ::mincore(at, page, &in) == 0 || errno != ENOMEM;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Bodies grown piece by piece, in pieces of every size, keep their bytes; past the threshold they
// live in pages of their own, below it in the allocator.
TEST(Body, GrowsInPiecesKeepingItsBytes) {
  struct Case {
    std::size_t total, piece;
    bool own_pages;
  };
  for (const Case c : {Case{0, 1, false}, Case{100, 7, false}, Case{Body::kOwnPagesFrom - 1, 16'384, false},
                       Case{Body::kOwnPagesFrom, 16'384, true}, Case{3'000'001, 16'384, true},
                       Case{3'000'001, 1'000'000, true}}) {
    const std::string want = pattern(c.total);
    Body body;
    for (std::size_t at = 0; at < c.total; at += c.piece)
      body.append(want.data() + at, std::min(c.piece, c.total - at));
    EXPECT_EQ(body.size(), c.total);
    EXPECT_TRUE(body == want) << c.total;
    EXPECT_EQ(body.own_pages(), c.own_pages) << c.total;
  }
}

// A large body's pages go when it does, and moving it moves the mapping, not the bytes.
TEST(Body, ALargeBodysPagesGoBackWhenItGoes) {
  const std::string want = pattern(std::size_t{2} << 20);
  const char* at;
  {
    Body body;
    body.reserve(want.size());  // announced: only written pages count
    body.append(want.data(), want.size());
    at = body.data();
    ASSERT_TRUE(body.own_pages());
    Body moved(std::move(body));
    EXPECT_EQ(moved.data(), at);
    EXPECT_TRUE(moved == want);
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(mapped(at));
  }
  EXPECT_FALSE(mapped(at));
}

// The bodies of the test hold `n` spares (up to all there are) meanwhile: the pool is empty and has
// room for what a test frees.
struct SparesHeld {
  std::vector<Body> bodies;
  explicit SparesHeld(std::size_t n = Body::kSpares) {
    for (std::size_t i = 0; i < n; ++i) {
      bodies.emplace_back();
      bodies.back().reserve(Body::kOwnPagesFrom);
    }
  }
};

// Fills every spare slot with mappings written through with 'z'.
void fill_spares() {
  std::vector<Body> filled(Body::kSpares);
  const std::string z(Body::kSpareBytes, 'z');
  for (Body& b : filled) b.append(z.data(), z.size());
}

// A body that ends up in a spare shows its own bytes only, whichever way they came and however
// many bytes the spare's earlier bodies left in it.
TEST(Body, ABodyInASpareShowsOnlyItsOwnBytes) {
  enum class Way { Pieces, Announced, Handed };
  for (const Way way : {Way::Pieces, Way::Announced, Way::Handed}) {
    for (const std::size_t n : {Body::kSpareBytes - 1, std::size_t{300'001}, Body::kOwnPagesFrom}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(way)) + ": " + std::to_string(n));
      const std::string want = pattern(n);
      fill_spares();
      ASSERT_EQ(Body::spare_bytes(), Body::kSpares * Body::kSpareBytes);
      Body body;
      if (way == Way::Handed) {
        body = Body(std::string(want));
      } else {
        if (way == Way::Announced) body.reserve(n);
        for (std::size_t at = 0; at < n; at += 16'384) body.append(want.data() + at, std::min<std::size_t>(16'384, n - at));
      }
      ASSERT_EQ(Body::spare_bytes(), (Body::kSpares - 1) * Body::kSpareBytes) << "no spare was taken";
      EXPECT_EQ(body.size(), n);
      EXPECT_TRUE(body == want);
    }
  }
}

// Freed bodies' pages go back to the system: what no spare can take at once, the spares (never
// more than kSpares of them) once they sat unused for a while.
TEST(Body, FreedBodiesGoBackWithinSecondsOnceIdle) {
  std::vector<const char*> at;
  {
    std::vector<Body> bodies(Body::kSpares + 4);
    const std::string want = pattern(200'000);
    for (Body& b : bodies) {
      b.append(want.data(), want.size());
      at.push_back(b.data());
    }
  }
  EXPECT_EQ(Body::spare_bytes(), Body::kSpares * Body::kSpareBytes);
  EXPECT_LE(std::count_if(at.begin(), at.end(), mapped), static_cast<std::ptrdiff_t>(Body::kSpares));
  EXPECT_TRUE(quorvane::testing::eventually([] { return Body::spare_bytes() == 0; })) << Body::spare_bytes();
  EXPECT_EQ(std::count_if(at.begin(), at.end(), mapped), 0);
}

// A spare a sweep marked unused (the next sweep gives it back unless it is taken meanwhile) is a
// whole mapping to the body that takes it: the body starts at the mapping's start. The first spare
// is taken and kept again every millisecond while the others age: it is in its slot but for a few
// microseconds, so the sweep that marks the others marks it too, and so does the one that gives
// them back (sweeps go through the slots in order); a body takes it marked right after each.
TEST(Body, ASpareASweepMarkedUnusedIsTakenWhole) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  fill_spares();
  ASSERT_EQ(Body::spare_bytes(), Body::kSpares * Body::kSpareBytes);
  std::uintptr_t misplaced = 0;
  int taken = 0;
  const bool aged_gone = quorvane::testing::eventually([&] {
    const bool last = Body::spare_bytes() <= Body::kSpareBytes;  // the others went: the first is marked
    {
      const std::size_t spares = Body::spare_bytes();
      Body body;
      body.reserve(Body::kOwnPagesFrom);
      taken += Body::spare_bytes() < spares ? 1 : 0;
      const auto at = reinterpret_cast<std::uintptr_t>(body.data());
      if (at % page != 0) misplaced = at;
    }  // kept again
    if (last || misplaced != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  });
  EXPECT_EQ(misplaced % page, 0u) << "a body in a spare a sweep had marked starts that many bytes into its mapping";
  ASSERT_TRUE(aged_gone) << "the spares left to age stayed: " << Body::spare_bytes();
  EXPECT_GT(taken, 0) << "no spare was taken";
}

// An announced length bounds the room only while the bytes stay within it: bytes past it grow
// the body as any others do. A forked child (one thread: nothing else maps meanwhile) has the
// body's mapping made right below a page nothing may touch, so that a byte written past the
// mapping ends the child.
int bytes_past_the_announced_length(std::size_t announced) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const SparesHeld taken;  // the body maps pages anew
  std::vector<Body> elsewhere;
  for (int attempt = 0; attempt < 32; ++attempt) {
    // A hole of a spare's size below a page nothing may touch: the system maps the body's
    // pages at the top of the highest hole they fit in, this one unless one above fits them too.
    auto* hole = static_cast<char*>(
        ::mmap(nullptr, Body::kSpareBytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (hole == MAP_FAILED || ::munmap(hole, Body::kSpareBytes) != 0) return 10;
    Body body;
    body.reserve(announced);
    if (body.data() != hole) {
      elsewhere.push_back(std::move(body));  // that hole filled, the next try goes below it
      continue;
    }
    static char piece[16'384];
    for (std::size_t i = 0; i < sizeof piece; ++i) piece[i] = static_cast<char>('a' + i % 23);
    const std::size_t total = Body::kSpareBytes + 100'000;
    for (std::size_t at = 0; at < total; at += sizeof piece) body.append(piece, std::min(sizeof piece, total - at));
    if (body.size() != total) return 12;
    for (std::size_t at = 0; at < total; at += sizeof piece) {
      const std::size_t n = std::min(sizeof piece, total - at);
      if (body.view().substr(at, n) != std::string_view(piece, n)) return 12;
    }
    return 0;
  }
  return 11;
}

TEST(Body, BytesPastTheAnnouncedLengthGrowTheBodyLikeAnyOthers) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime is not safe across fork in a process with threads";
#endif
  for (const std::size_t announced : {Body::kOwnPagesFrom, std::size_t{300'001}, Body::kSpareBytes}) {
    SCOPED_TRACE(announced);
    EXPECT_EQ(quorvane::testing::in_child([announced] { return bytes_past_the_announced_length(announced); }), 0)
        << "139: a byte past the announced length was written past the body's mapping (SIGSEGV); 10: no hole "
           "could be made; 11: the body's pages never went below the page nothing may touch; 12: bytes were lost; "
           "-1: the child did not end; -2: no child could be forked";
  }
}

// A forked child has copies of the spares, which its own release gives back as the parent's does.
TEST(Body, AForkedChildsCopiesOfTheSparesGoBackToo) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's runtime is not safe across fork in a process with threads";
#endif
  fill_spares();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(quorvane::testing::eventually([] { return Body::spare_bytes() == 0; }) ? 0 : 1);
  const auto status = quorvane::testing::wait_for_child(pid);
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the child kept its copies of the spares";
}

// A body assigned over gives back what it held, as its destructor would: a mapping past the
// spares' size goes at once, a spare-sized one goes to the spares.
TEST(Body, AnAssignmentGivesBackWhatTheBodyHeld) {
  for (const std::size_t held : {std::size_t{3} << 20, std::size_t{200'000}}) {
    SCOPED_TRACE(held);
    const SparesHeld taken;
    const std::string old = pattern(held), want(Body::kOwnPagesFrom + 5, 'n');
    Body body;
    body.append(old.data(), old.size());
    const char* was = body.data();
    Body other;
    other.append(want.data(), want.size());
    body = std::move(other);
    EXPECT_TRUE(body == want);
    EXPECT_TRUE(other.empty());
    if (held > Body::kSpareBytes) {
      EXPECT_FALSE(mapped(was));
    } else {
      EXPECT_EQ(Body::spare_bytes(), Body::kSpareBytes);
    }
  }
}

// A text handed over whole: small ones keep their buffer, large ones move to pages of their own.
TEST(Body, ATextHandedOverKeepsItsBytes) {
  for (std::size_t n : {std::size_t{0}, std::size_t{50}, Body::kOwnPagesFrom + 10}) {
    const std::string want = pattern(n);
    Body body{std::string(want)};
    EXPECT_TRUE(body == want);
    EXPECT_EQ(body.own_pages(), n >= Body::kOwnPagesFrom);
  }
}

// Pages the system refuses (an address-space limit) fail the append with std::bad_alloc and leave
// the body as it was.
TEST(Body, PagesRefusedFailTheAppendAndLeaveTheBody) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
  const std::string want = pattern(Body::kOwnPagesFrom + 100);
  const std::string more(std::size_t{64} << 20, 'm');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Body body;
    body.append(want.data(), want.size());
    if (!quorvane::testing::limit_address_space(std::size_t{8} << 20)) ::_exit(10);
    try {
      body.append(more.data(), more.size());
      ::_exit(11);  // the limit did not bite: nothing shown
    } catch (const std::bad_alloc&) {
    }
    ::_exit(body == want ? 0 : 12);
  }
  const auto status = quorvane::testing::wait_for_child(pid);
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "12: the body changed";
}

}  // namespace
}  // namespace quorvane
