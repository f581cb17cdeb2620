#include "proxy/server/entry_heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_release.h"
#include "common/runtime/runtime.h"
#include "common/runtime/test_runtime.h"
#include "support/address_space.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/turns.h"

namespace quorvane::server {
namespace {

namespace heap = entry_heap;
using quorvane::testing::limit_address_space;

struct Held {
  void* at;
  std::size_t bytes;
  unsigned char mark;
};

void fill(const Held& h) { std::memset(h.at, h.mark, h.bytes); }

bool intact(const Held& h) {
  const auto* p = static_cast<const unsigned char*>(h.at);
  for (std::size_t i = 0; i < h.bytes; ++i)
    if (p[i] != h.mark) return false;
  return true;
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// The threads of this process now.
std::size_t threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

using testing::in_child;

// Tests that count what waits for a release hold back the releases that follow frees: those run
// on the heap's own thread whenever this process frees, test or not.
class EntryHeap : public ::testing::Test {
 protected:
  void SetUp() override { heap::hold_releases(true); }
  void TearDown() override { heap::hold_releases(false); }
};

// Blocks of every size a cache holds, small and big, written whole and read back after their
// neighbours were written, freed and handed out again: no block overlaps another.
TEST_F(EntryHeap, BlocksOfEverySizeAreAlignedAndKeepTheirBytes) {
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  for (std::size_t b : {0, 1, 15, 16, 17, 400, 1023, 1024, 1025, 4096, 4097, 17'000, 65'535, 65'536, 200'000})
    sizes.push_back(b);
  for (int i = 0; i < 400; ++i) sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 70'000)(rng));
  std::vector<Held> held;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const heap::Block b = heap::allocate(sizes[i]);
    ASSERT_NE(b.at, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.at) % 16, 0u) << sizes[i];
    held.push_back({b.at, sizes[i], static_cast<unsigned char>(i)});
    fill(held.back());
  }
  // Free every other block and take as many again: the freed ones are handed out anew.
  for (std::size_t i = 0; i < held.size(); i += 2) heap::deallocate(held[i].at, held[i].bytes);
  for (std::size_t i = 0; i < held.size(); i += 2) {
    held[i].at = heap::allocate(held[i].bytes).at;
    held[i].mark = static_cast<unsigned char>(0xA5 ^ i);
    fill(held[i]);
  }
  for (const Held& h : held) EXPECT_TRUE(intact(h)) << h.bytes;
  for (const Held& h : held) heap::deallocate(h.at, h.bytes);
}

// A class's slabs are set aside whole once empty, all but the last with room, and their pages
// go back at the next trim; a freed block is the next one its class hands out.
TEST_F(EntryHeap, EmptySlabsGoBackAndFreedBlocksAreTakenFirst) {
  constexpr std::size_t kBytes = 392;  // a size no other test holds for long
  const heap::Usage before = heap::usage();
  std::vector<void*> blocks;
  for (int i = 0; i < 2'000; ++i) blocks.push_back(heap::allocate(kBytes).at);  // 12 slabs of 64 KiB
  const heap::Usage full = heap::usage();
  EXPECT_EQ(full.block_bytes - before.block_bytes, 2'000u * 400);
  EXPECT_GE(full.slab_bytes - before.slab_bytes, 12u * 65'536);
  EXPECT_LE(full.slab_bytes - before.slab_bytes, 13u * 65'536);

  void* again = blocks[1'234];
  heap::deallocate(again, kBytes);
  EXPECT_EQ(heap::allocate(kBytes).at, again);

  for (void* p : blocks) heap::deallocate(p, kBytes);
  const heap::Usage after = heap::usage();
  EXPECT_EQ(after.block_bytes, before.block_bytes);
  EXPECT_LE(after.slab_bytes - before.slab_bytes, 65'536u);  // the one kept for the next block
  EXPECT_GE(after.free_resident_bytes, 11u * 65'536);                // the rest, set aside
  EXPECT_EQ(after.reserved_bytes, full.reserved_bytes);
  // Freeing gave nothing back on the freeing thread: the trim's release does.
  EXPECT_GE(heap::release_unused(), 11u * 65'536);
  EXPECT_EQ(heap::usage().free_resident_bytes, 0u);

  // A slab set aside is the next one taken, by any class.
  const heap::Block a = heap::allocate(kBytes);
  heap::deallocate(a.at, kBytes);  // its class's only slab with room: kept
  std::vector<void*> wide;
  for (int i = 0; i < 40; ++i) wide.push_back(heap::allocate(9'000).at);  // 2 slabs of 256 KiB, 28 blocks each
  for (void* p : wide) heap::deallocate(p, 9'000);
  const std::size_t aside = heap::usage().free_resident_bytes;
  EXPECT_GE(aside, 28u * 9'000);  // the pages a full slab's blocks touched (the other stays for the class)
  const std::size_t reserved = heap::usage().reserved_bytes;
  wide.clear();
  for (int i = 0; i < 40; ++i) wide.push_back(heap::allocate(9'000).at);
  EXPECT_LT(heap::usage().free_resident_bytes, aside);
  EXPECT_EQ(heap::usage().reserved_bytes, reserved);
  for (void* p : wide) heap::deallocate(p, 9'000);
  heap::release_unused();
}

TEST_F(EntryHeap, BigBlocksHavePagesOfTheirOwnAndWaitForReuseOrTheTrim) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t bytes : {heap::kOwnPagesFrom, std::size_t{200'000}, std::size_t{3} << 20}) {
    const heap::Block b = heap::allocate(bytes);
    EXPECT_TRUE(b.own_pages);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.at) % page, 0u);
    std::memset(b.at, 1, bytes);
    heap::deallocate(b.at, bytes);
  }
  // A freed big block waits for the next one of its pages, then for the trim's release.
  heap::release_unused();
  const heap::Block first = heap::allocate(300'000);
  heap::deallocate(first.at, 300'000);
  EXPECT_GE(heap::usage().free_resident_bytes, 300'000u);
  EXPECT_EQ(heap::allocate(301'000).at, first.at);  // as many pages
  heap::deallocate(first.at, 301'000);
  EXPECT_GE(heap::release_unused(), 300'000u);
  EXPECT_EQ(heap::usage().free_resident_bytes, 0u);
  // However many wait, the freeing thread gives none back (it may be the Python thread, holding
  // the interpreter lock): 40 blocks of 1 MiB wait for the trim's release.
  std::vector<void*> many;
  for (int i = 0; i < 40; ++i) many.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (void* p : many) std::memset(p, 3, std::size_t{1} << 20);
  const std::size_t waiting = heap::usage().free_resident_bytes;
  for (void* p : many) heap::deallocate(p, std::size_t{1} << 20);
  EXPECT_GE(heap::usage().free_resident_bytes, waiting + (std::size_t{40} << 20));
  EXPECT_GE(heap::release_unused(), std::size_t{40} << 20);
  EXPECT_EQ(heap::usage().free_resident_bytes, 0u);
}

// A block on either side of kOwnPagesFrom is freed the way it was handed out: the counts of
// slab blocks and of big blocks' pages come back to where they were, neither wrapping.
TEST_F(EntryHeap, BlocksAtTheOwnPagesBoundaryAreFreedAsTheyWereHandedOut) {
  const std::size_t page = 4096;
  struct Case {
    std::size_t bytes;
    std::size_t block_bytes, page_bytes;  // what the block adds to each count
  };
  const std::size_t below = heap::kOwnPagesFrom;
  const Case cases[] = {{heap::kOwnPagesFrom - 1, below, 0},
                        {heap::kOwnPagesFrom, 0, heap::kOwnPagesFrom},
                        {heap::kOwnPagesFrom + 1, 0, heap::kOwnPagesFrom + page}};
  for (const Case& c : cases) {
    const heap::Usage before = heap::usage();
    const heap::Block b = heap::allocate(c.bytes);
    std::memset(b.at, 7, c.bytes);
    const heap::Usage held = heap::usage();
    EXPECT_EQ(held.block_bytes - before.block_bytes, c.block_bytes) << c.bytes;
    EXPECT_EQ(held.page_bytes - before.page_bytes, c.page_bytes) << c.bytes;
    heap::deallocate(b.at, c.bytes);
    EXPECT_EQ(heap::usage().block_bytes, before.block_bytes) << c.bytes;
    EXPECT_EQ(heap::usage().page_bytes, before.page_bytes) << c.bytes;
  }
  heap::release_unused();
}

// Big blocks are runs of pages of the heap's regions: however many there are, the process's
// mappings do not grow with them (past its limit, threads and every other mapping would fail).
TEST_F(EntryHeap, BigBlocksTakeNoMappingOfTheirOwn) {
  std::mt19937 rng(11);
  const std::size_t before = mappings();
  std::vector<Held> held;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::size_t bytes = std::uniform_int_distribution<std::size_t>(65'536, 262'144)(rng);
      held.push_back({heap::allocate(bytes).at, bytes, static_cast<unsigned char>(i | 1)});
      static_cast<unsigned char*>(held.back().at)[0] = held.back().mark;  // a page of each, no more
    }
  };
  // Entries evicted between live ones, their pages given back, and new ones of other sizes.
  take(3'000);
  for (std::size_t i = 0; i < held.size(); i += 2) heap::deallocate(held[i].at, held[i].bytes);
  for (std::size_t i = 0, j = 1; j < held.size(); ++i, j += 2) held[i] = held[j];
  held.resize(held.size() / 2);
  heap::release_unused();
  take(1'500);
  EXPECT_LE(mappings(), before + 64) << "4,500 big blocks";
  for (const Held& h : held) {
    EXPECT_EQ(static_cast<unsigned char*>(h.at)[0], h.mark);
    heap::deallocate(h.at, h.bytes);
  }
  heap::release_unused();
}

// When the sizes held move on, a slab of an older size keeps only a few live blocks: the trim's
// release gives back every page of it that no live block touches, and the live blocks keep their
// bytes; the pages given back serve again once blocks are handed out on them.
TEST_F(EntryHeap, TheTrimGivesBackTheUntouchedPagesOfSparseSlabs) {
  constexpr std::size_t kBytes = 1'600;  // a class no other test holds
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<Held> blocks;
  for (int i = 0; i < 4'000; ++i) {
    blocks.push_back({heap::allocate(kBytes).at, kBytes, static_cast<unsigned char>(i | 1)});
    fill(blocks.back());
  }
  std::set<std::uintptr_t> all_pages, live_pages;
  auto pages_of = [&](const Held& h, std::set<std::uintptr_t>& into) {
    const auto at = reinterpret_cast<std::uintptr_t>(h.at);
    for (std::uintptr_t p = at / page * page; p < at + h.bytes; p += page) into.insert(p);
  };
  std::vector<Held> hot;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    pages_of(blocks[i], all_pages);
    if (i % 16 == 0) {
      hot.push_back(blocks[i]);
      pages_of(blocks[i], live_pages);
    } else {
      heap::deallocate(blocks[i].at, kBytes);
    }
  }
  auto resident = [&] {
    std::size_t n = 0;
    for (std::uintptr_t p : all_pages) {
      unsigned char in = 0;
      if (::mincore(reinterpret_cast<void*>(p), page, &in) == 0 && (in & 1)) ++n;
    }
    return n;
  };
  EXPECT_EQ(resident(), all_pages.size());  // freeing gave none back
  const std::size_t released_before = heap::usage().released_bytes;
  // The first release may leave them to a class that handed out as many blocks since the last
  // one; the next, with none handed out since, gives them back.
  heap::release_unused();
  heap::release_unused();
  EXPECT_LE(resident(), live_pages.size() + 16) << all_pages.size() << " pages";
  EXPECT_GE(heap::usage().released_bytes - released_before, (all_pages.size() - live_pages.size() - 16) * page);
  for (const Held& h : hot) EXPECT_TRUE(intact(h));
  // Handed out again, the freed blocks are whole and zero-cost to the live ones.
  std::vector<Held> again;
  for (std::size_t i = 0; i < blocks.size() - hot.size(); ++i) {
    again.push_back({heap::allocate(kBytes).at, kBytes, static_cast<unsigned char>(0x5A ^ i)});
    fill(again.back());
  }
  for (const Held& h : hot) EXPECT_TRUE(intact(h));
  for (const Held& h : again) EXPECT_TRUE(intact(h));
  for (const Held& h : again) heap::deallocate(h.at, h.bytes);
  for (const Held& h : hot) heap::deallocate(h.at, h.bytes);
  heap::release_unused();
}


// Slabs spread over address space, then all freed and given back: what the heap keeps resident
// for that space afterwards (the description of its pages, some 3 % of it) goes back too.
TEST_F(EntryHeap, FreeRunsGoBackWithTheirDescriptions) {
  constexpr std::size_t kBytes = 3'000;
  heap::release_unused();
  const std::size_t before = heap::description_resident_bytes();
  std::vector<void*> blocks;
  for (int i = 0; i < 40'000; ++i) {  // 114 MiB
    blocks.push_back(heap::allocate(kBytes).at);
    std::memset(blocks.back(), 1, kBytes);
  }
  const std::size_t spread = blocks.size() * kBytes;
  EXPECT_GE(heap::description_resident_bytes(), before + spread / 200);  // what is measured is there
  for (void* b : blocks) heap::deallocate(b, kBytes);
  heap::release_unused();
  heap::release_unused();
  const std::size_t after = heap::description_resident_bytes();
  EXPECT_LE(after, before + spread / 100) << (after - std::min(after, before)) / 1024 << " KiB kept for "
                                          << spread / 1024 / 1024 << " MiB of blocks";
}

// With the address space bounded (`ulimit -v`), the heap still gets regions of its own, smaller
// ones, rather than falling back to the allocator or failing.
TEST_F(EntryHeap, RegionsFitUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
  const int status = in_child([] {
    if (!limit_address_space(std::size_t{96} << 20)) return 10;
    // Until the heap takes a new region: what the ones it has hold first.
    const std::size_t reserved = heap::usage().reserved_bytes;
    std::vector<void*> held;
    try {
      while (heap::usage().reserved_bytes == reserved && held.size() < 4'096) {
        const heap::Block b = heap::allocate(std::size_t{1} << 20);
        if (!b.own_pages) return 11;
        held.push_back(b.at);
      }
      if (heap::usage().reserved_bytes == reserved) return 12;
      for (std::size_t bytes : {std::size_t{100}, std::size_t{5'000}, std::size_t{200'000}}) {
        const heap::Block b = heap::allocate(bytes);
        std::memset(b.at, 1, bytes);
        if (!b.own_pages) return 13;
      }
    } catch (const std::bad_alloc&) {
      return 14;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Threads that allocate and free blocks of one another's classes, while releases give back what
// they free, leave the counts where they started; a child forked meanwhile allocates and frees too,
// and exits.
TEST_F(EntryHeap, ThreadsAndForkedChildrenShareTheHeap) {
  const heap::Usage before = heap::usage();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) heap::release_unused();
  });
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &stop] {
      std::mt19937 rng(t);
      std::vector<Held> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 20'000)(rng);
        mine.push_back({heap::allocate(bytes).at, bytes, static_cast<unsigned char>(t)});
        fill(mine.back());
        if (mine.size() > 200) {
          const std::size_t i = rng() % mine.size();
          EXPECT_TRUE(intact(mine[i]));
          heap::deallocate(mine[i].at, mine[i].bytes);
          mine[i] = mine.back();
          mine.pop_back();
        }
      }
      for (const Held& h : mine) heap::deallocate(h.at, h.bytes);
    });
  }
  for (int i = 0; i < 20; ++i) {
    const int child = in_child([] {
      // No allocation but the heap's own: the child of a process with threads may find another
      // allocator's lock taken for good.
      void* got[64];
      int n = 0;
      for (std::size_t b = 16; b < 40'000 && n < 64; b = b * 5 / 4 + 16) got[n++] = heap::allocate(b).at;
      std::size_t b = 16;
      for (int k = 0; k < n; ++k, b = b * 5 / 4 + 16) heap::deallocate(got[k], b);
      // Big blocks too, and a release: every lock of the heap is free in the child.
      for (std::size_t big : {heap::kOwnPagesFrom, std::size_t{300'000}, std::size_t{2} << 20}) {
        void* p = heap::allocate(big).at;
        std::memset(p, 1, big);
        heap::deallocate(p, big);
      }
      heap::release_unused();
      return 0;
    });
    ASSERT_NE(child, -2) << "fork failed";
    if (child == -1) {
      ADD_FAILURE() << "a forked child hung in the heap";
      break;
    }
    EXPECT_EQ(child, 0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(heap::usage().block_bytes, before.block_bytes);
}

// A child forked while the trim's release runs finds every run and slab that release had taken
// off the lists filed back: its own release gives back all that waits, and nothing is lost.
TEST_F(EntryHeap, AForkDuringAReleaseLosesNothing) {
  std::atomic<bool> stop{false};
  std::thread releaser([&stop] {
    std::vector<void*> held;
    while (!stop.load(std::memory_order_relaxed)) {
      // Freed big blocks and emptied slabs for each release to take.
      for (int i = 0; i < 8; ++i) held.push_back(heap::allocate(std::size_t{1} << 20).at);
      for (int i = 0; i < 4'000; ++i) held.push_back(heap::allocate(3'000).at);
      for (std::size_t i = 0; i < held.size(); ++i) {
        std::memset(held[i], 2, i < 8 ? std::size_t{1} << 20 : 3'000);
        heap::deallocate(held[i], i < 8 ? std::size_t{1} << 20 : 3'000);
      }
      held.clear();
      heap::release_unused();
    }
  });
  std::vector<int> statuses;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    statuses.push_back(in_child([] {
      heap::release_unused();
      const heap::Usage u = heap::usage();
      return u.free_resident_bytes == 0 && u.reserved_bytes == u.slab_bytes + u.page_bytes + u.free_released_bytes ? 0 : 3;
    }));
  }
  stop = true;
  releaser.join();
  heap::release_unused();
  for (int status : statuses) EXPECT_EQ(status, 0) << "0: nothing left waiting, 3: what a release took was lost";
}

// Regions grow in steps up to 256 MiB and no further: blocks too big for a step take a region of
// their own size rather than doubling the next one, so untouched big blocks reserve about what
// they are.
TEST_F(EntryHeap, RegionsStopGrowingAtTheirLargestStep) {
  constexpr std::size_t kBig = std::size_t{200} << 20;
  const std::size_t before = heap::usage().reserved_bytes;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(heap::allocate(kBig).at);  // never touched
  const std::size_t grown = heap::usage().reserved_bytes - before;
  EXPECT_LE(grown, 4 * (std::size_t{256} << 20)) << grown / (1 << 20) << " MiB reserved for 4 x 200 MiB";
  for (void* b : blocks) heap::deallocate(b, kBig);
  heap::release_unused();
}

// A block past a region's size has a mapping of its own, set aside when freed and found again by
// its whole pages: a block of other bytes but as many pages takes it, and the counts come back to
// where they were once it goes.
TEST_F(EntryHeap, AMappingOfItsOwnIsFoundAgainByItsWholePages) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (std::size_t{300} << 20) + 1;
  heap::release_unused();
  const heap::Usage before = heap::usage();
  const heap::Block a = heap::allocate(bytes);
  ASSERT_TRUE(a.own_pages);
  static_cast<char*>(a.at)[bytes - 1] = 1;
  heap::deallocate(a.at, bytes);
  EXPECT_EQ(heap::usage().page_bytes, before.page_bytes);
  EXPECT_EQ(heap::usage().free_resident_bytes - before.free_resident_bytes, (bytes + page - 1) / page * page);
  const std::size_t again = bytes + page - 2;  // the same last page
  const heap::Block b = heap::allocate(again);
  EXPECT_EQ(b.at, a.at);
  EXPECT_EQ(heap::usage().free_resident_bytes, before.free_resident_bytes);
  heap::deallocate(b.at, again);
  heap::release_unused();
  const heap::Usage after = heap::usage();
  EXPECT_EQ(after.page_bytes, before.page_bytes);
  EXPECT_EQ(after.free_resident_bytes, before.free_resident_bytes);
  EXPECT_EQ(after.reserved_bytes, before.reserved_bytes);
}

// Blocks of 1 MiB, allocated into `blocks` until the last `n` lie one after another in memory (a
// heap that earlier tests left in pieces fills its shorter free runs first); gives where those
// begin, or blocks.size() when no such stretch came within 1,000 blocks.
std::size_t allocate_in_a_row(std::vector<char*>& blocks, std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (std::size_t len = 0; blocks.size() < 1'000;) {
    blocks.push_back(static_cast<char*>(heap::allocate(kMiB).at));
    const std::size_t k = blocks.size();
    len = k > 1 && blocks[k - 1] == blocks[k - 2] + kMiB ? len + 1 : 1;
    if (len == n) return k - n;
  }
  return blocks.size();
}

// Free runs join their neighbours whatever their pages' state: freed blocks given back between
// freed blocks still resident make one run, which a block of their whole size takes.
TEST_F(EntryHeap, FreeRunsJoinWhetherOrNotTheirPagesWentBack) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<char*> blocks;
  const std::size_t best = allocate_in_a_row(blocks, 12), best_len = 12;
  ASSERT_LT(best, blocks.size()) << "no 12 blocks of 1 MiB in a row in one region";
  // Its inner blocks, live blocks on both ends: odd ones freed and given back, then even ones
  // freed and left resident.
  const std::size_t first = best + 1, count = best_len - 2;
  for (std::size_t i = first; i < first + count; ++i) std::memset(blocks[i], 1, kMiB);
  for (std::size_t i = first + 1; i < first + count; i += 2) heap::deallocate(blocks[i], kMiB);
  heap::release_unused();
  const std::size_t resident = heap::usage().free_resident_bytes;
  for (std::size_t i = first; i < first + count; i += 2) heap::deallocate(blocks[i], kMiB);
  EXPECT_EQ(heap::usage().free_resident_bytes - resident, (count + 1) / 2 * kMiB);
  const std::size_t reserved = heap::usage().reserved_bytes;
  void* whole = heap::allocate(count * kMiB).at;
  EXPECT_EQ(whole, blocks[first]);
  EXPECT_EQ(heap::usage().reserved_bytes, reserved);
  heap::deallocate(whole, count * kMiB);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (i < first || i >= first + count) heap::deallocate(blocks[i], kMiB);
  heap::release_unused();
}

// The resident pages of [p, p + bytes).
std::size_t resident_pages(const void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(bytes / page);
  if (::mincore(const_cast<void*>(p), bytes, in.data()) != 0) return bytes / page;
  std::size_t n = 0;
  for (unsigned char b : in) n += b & 1;
  return n;
}

std::atomic<void*> g_freed_at_midway{nullptr};

// Frees the block of 1 MiB set aside, once a release midway has the free runs off the lists.
void free_at_midway() {
  if (heap::usage().free_resident_bytes < (std::size_t{1} << 20))
    if (void* p = g_freed_at_midway.exchange(nullptr)) heap::deallocate(p, std::size_t{1} << 20);
}

// Two blocks freed between two live ones make one free run, however its parts came to be free
// (freed, or given back by a release while the other was freed): it counts the pages of both that
// are resident, and the next release gives every one of them back.
TEST_F(EntryHeap, AFreeRunKeepsTheResidentPagesOfTheRunsItJoins) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    bool second_freed_midway;  // while a release gives back the first
  };
  for (const Case c : {Case{"the second freed first, then the first", false},
                       Case{"the first given back while the second is freed", true}}) {
    SCOPED_TRACE(c.name);
    heap::release_unused();
    std::vector<char*> blocks;
    const std::size_t at = allocate_in_a_row(blocks, 4);  // a live one, the first, the second, a live one
    ASSERT_LT(at, blocks.size()) << "no 4 blocks of 1 MiB in a row in one region";
    char* const first = blocks[at + 1];
    char* const second = blocks[at + 2];
    std::memset(first, 1, 2 * kMiB);
    const std::size_t before = heap::usage().free_resident_bytes;
    if (!c.second_freed_midway) {
      heap::deallocate(second, kMiB);
      heap::deallocate(first, kMiB);
      EXPECT_EQ(heap::usage().free_resident_bytes - before, 2 * kMiB);
    } else {
      heap::deallocate(first, kMiB);
      g_freed_at_midway.store(second);
      heap::set_release_midway(&free_at_midway);
      heap::release_unused();
      heap::set_release_midway(nullptr);
      ASSERT_EQ(g_freed_at_midway.exchange(nullptr), nullptr) << "no release had the first block off the lists";
    }
    heap::release_unused();
    EXPECT_EQ(heap::usage().free_resident_bytes, before);
    EXPECT_EQ(resident_pages(first, 2 * kMiB), 0u) << "pages left resident in the free run";
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (i != at + 1 && i != at + 2) heap::deallocate(blocks[i], kMiB);
  }
  heap::release_unused();
}

// A region the system refuses (a block bigger than the address space left) does not end the
// heap's own pages: later slabs and blocks still come from regions small enough to fit.
TEST_F(EntryHeap, ARefusedRegionLeavesRoomForSmallerOnes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
#endif
  const int status = in_child([] {
    // What the regions have free is taken first (never touched), so that what follows needs new
    // regions: blocks of 64 KiB until one takes a new region, which the free runs left (each
    // shorter than a block) could not give it, and then that region's room.
    std::vector<void*> filler;
    auto free_bytes = [] {
      const heap::Usage u = heap::usage();
      return u.free_resident_bytes + u.free_released_bytes;
    };
    for (const std::size_t reserved = heap::usage().reserved_bytes;;) {
      const std::size_t pieces = free_bytes();
      filler.push_back(heap::allocate(heap::kOwnPagesFrom).at);
      if (heap::usage().reserved_bytes == reserved) continue;
      while (free_bytes() >= pieces + heap::kOwnPagesFrom) filler.push_back(heap::allocate(heap::kOwnPagesFrom).at);
      break;
    }
    // Alone in the child from here on: the release thread a fork starts in it (for frees noted
    // before the fork) lets go of stacks the parent's threads left as it ends, which would make
    // room under the limit after it was set.
    if (!testing::eventually([] { return threads() == 1; })) return 14;
    // Room for a block of 33 MiB from the process's allocator, not for the region of 64 MiB it
    // would take, and then for a region of 16 MiB.
    if (!limit_address_space(std::size_t{60} << 20)) return 10;
    try {
      const std::size_t big = std::size_t{33} << 20;
      const heap::Block b = heap::allocate(big);
      if (b.own_pages) return 11;  // the limit did not bite: nothing shown
      std::size_t own = 0;
      std::vector<std::pair<void*, std::size_t>> small;
      for (int i = 0; i < 10'001; ++i) {
        const std::size_t bytes = 16 + (i * 37) % 2'000;
        const heap::Block s = heap::allocate(bytes);
        own += s.own_pages ? 1 : 0;
        small.emplace_back(s.at, bytes);
      }
      for (auto [p, bytes] : small) heap::deallocate(p, bytes);
      heap::deallocate(b.at, big);
      return own == small.size() ? 0 : 12;
    } catch (const std::bad_alloc&) {
      return 13;
    }
  });
  EXPECT_EQ(status, 0) << "12: small blocks fell back to the process's allocator; 11: the limit did not bite; 14: "
                          "the child's release thread did not end";
}

// 0: armed; 1: the first release to come midway waits there; 2: it may go on. Every later call
// passes at once: a release comes midway once a batch, and the hook is the whole process's, so
// a release of the heap's own thread may come too.
std::atomic<int> g_midway_state{0};

void wait_midway() {
  int armed = 0;
  if (!g_midway_state.compare_exchange_strong(armed, 1)) return;
  while (g_midway_state.load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A fork while a release is midway (its runs and slabs off the lists, their pages going back) does
// not wait for the release, and the child finds all it had filed back.
TEST_F(EntryHeap, AForkDoesNotWaitForAReleaseMidway) {
  heap::release_unused();  // what earlier tests freed: the release to wait in is this test's own
  std::vector<void*> held;
  for (int i = 0; i < 8; ++i) held.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (int i = 0; i < 2'000; ++i) held.push_back(heap::allocate(3'000).at);
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::memset(held[i], 2, i < 8 ? std::size_t{1} << 20 : 3'000);
    heap::deallocate(held[i], i < 8 ? std::size_t{1} << 20 : 3'000);
  }
  g_midway_state.store(0);
  heap::set_release_midway(&wait_midway);
  std::thread releaser([] { heap::release_unused(); });
  const bool midway = testing::eventually([] { return g_midway_state.load() == 1; });
  std::atomic<int> status{-3};
  std::thread forker([&status, midway] {
    if (!midway) return;
    status = in_child([] {
      heap::set_release_midway(nullptr);
      heap::release_unused();
      const heap::Usage u = heap::usage();
      return u.free_resident_bytes == 0 && u.reserved_bytes == u.slab_bytes + u.page_bytes + u.free_released_bytes ? 0 : 3;
    });
  });
  const bool forked = midway && testing::eventually([&status] { return status.load() != -3; });
  g_midway_state.store(2);  // let the release go on either way; an unarmed hook lets later ones pass
  forker.join();
  releaser.join();
  heap::set_release_midway(nullptr);
  ASSERT_TRUE(midway) << "no release came midway";
  EXPECT_TRUE(forked) << "the fork waited for the release";
  EXPECT_EQ(status.load(), 0) << "3: what the release had off the lists was lost in the child";
  heap::release_unused();
}

// What a forked child frees goes back as the parent's would, however the parent's release stood
// at the fork (one waiting out its delay on the heap's thread, which the child does not have),
// and with no runtime in either.
TEST(HeapReleases, AForkedChildsFreesGoBackToo) {
  void* p = heap::allocate(std::size_t{1} << 20).at;
  std::memset(p, 1, std::size_t{1} << 20);
  heap::deallocate(p, std::size_t{1} << 20);  // a release a second from now
  const int status = in_child([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(heap::allocate(std::size_t{1} << 20).at);
    for (void* b : blocks) std::memset(b, 1, std::size_t{1} << 20);
    for (void* b : blocks) heap::deallocate(b, std::size_t{1} << 20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heap::usage().free_resident_bytes != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return heap::usage().free_resident_bytes == 0 ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "4: the child's frees were never given back";
}

// Whatever is freed goes back within seconds with nothing else happening, though no runtime (no
// engine) exists at all: a program that keeps answers past its last engine frees them later.
TEST(HeapReleases, FreedPagesGoBackWithinSecondsWhoeverFreesThem) {
  ASSERT_FALSE(rt::RuntimeHandle::current());
  heap::release_unused();
  const std::size_t before = heap::usage().free_resident_bytes;
  const std::uint64_t runs = heap::releases().runs;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (void* b : blocks) std::memset(b, 1, std::size_t{1} << 20);
  for (void* b : blocks) heap::deallocate(b, std::size_t{1} << 20);
  EXPECT_TRUE(testing::eventually([&] { return heap::usage().free_resident_bytes <= before; }));
  EXPECT_TRUE(testing::eventually([&] { return heap::releases().runs > runs; }));
}

// A child forked between frees and the release that follows them gives back what they freed,
// though it frees nothing itself: it does not wait for a free of its own.
TEST(HeapReleases, AChildForkedBeforeTheReleaseGivesBackWhatWasFreedWithoutAFreeOfItsOwn) {
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (void* b : blocks) std::memset(b, 1, std::size_t{1} << 20);
  for (void* b : blocks) heap::deallocate(b, std::size_t{1} << 20);  // a release a second from now
  const int status = in_child([] {
    return testing::eventually([] { return heap::usage().free_resident_bytes == 0; }) ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "4: what was freed before the fork stayed in the child";
}

// A child forked while another thread's batch of frees is open (a clear of a large cache, noted
// once as it ends) gives back what that batch freed so far: the batch ends in the parent alone.
TEST(HeapReleases, AChildForkedWhileAnotherThreadsBatchIsOpenGivesBackWhatItFreed) {
  // Nothing noted before is still owed: a release the child inherits would give these back too.
  ASSERT_TRUE(testing::eventually([] { return !memory_release::thread().running(); }, std::chrono::seconds(30)));
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (void* b : blocks) std::memset(b, 1, std::size_t{1} << 20);
  std::atomic<int> stage{0};  // 1: the batch has freed and stays open; 2: it may close
  std::thread clearing([&] {
    memory_release::Batch batch;
    for (void* b : blocks) heap::deallocate(b, std::size_t{1} << 20);
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const bool freed = testing::eventually([&] { return stage.load() == 1; });
  const int status = freed ? in_child([] {
    return testing::eventually([] { return heap::usage().free_resident_bytes == 0; }) ? 0 : 4;
  }) : -3;
  stage = 2;
  clearing.join();
  ASSERT_TRUE(freed) << "the batch's frees did not end";
  EXPECT_EQ(status, 0) << "4: what the open batch had freed stayed in the child";
}

// Pages freed piece by piece, each piece between live blocks so that none joins another: a release
// takes them one run or slab at a time. `free` frees them; `gone` is every page no live block
// touches afterwards, as stretches of whole pages; `live` is freed as the test ends.
struct Scattered {
  std::vector<std::pair<void*, std::size_t>> free, live;
  std::vector<std::pair<const char*, std::size_t>> gone;
};

// `n` runs of 64 KiB, written whole, each between two live blocks right beside it (fewer when no
// such stretches of blocks came within 8n blocks).
Scattered scattered_runs(std::size_t n) {
  constexpr std::size_t kRun = heap::kOwnPagesFrom;
  std::vector<char*> all;
  std::vector<bool> freed;
  std::size_t picked = 0;
  // A heap that earlier tests left in pieces fills its shorter free runs first: blocks are taken
  // in the order of their addresses, and more of them until enough lie in rows.
  while (picked < n && all.size() < 8 * n) {
    for (std::size_t i = 0; i < n; ++i) all.push_back(static_cast<char*>(heap::allocate(kRun).at));
    std::sort(all.begin(), all.end());
    freed.assign(all.size(), false);
    picked = 0;
    for (std::size_t i = 1; i + 1 < all.size() && picked < n; ++i) {
      if (all[i] == all[i - 1] + kRun && all[i + 1] == all[i] + kRun && !freed[i - 1]) {
        freed[i] = true;
        ++picked;
      }
    }
  }
  Scattered s;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!freed[i]) {
      s.live.emplace_back(all[i], kRun);
      continue;
    }
    std::memset(all[i], 1, kRun);
    s.free.emplace_back(all[i], kRun);
    s.gone.emplace_back(all[i], kRun);
  }
  return s;
}

// `n` slabs of a class no other test holds (22 blocks of 2,944 bytes in 64 KiB), written whole,
// each keeping one block in 22 live: the pages of its other blocks go while the slab lives on.
Scattered sparse_slabs(std::size_t n) {
  constexpr std::size_t kBytes = 2'900, kPerSlab = 22;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Scattered s;
  std::set<std::uintptr_t> all_pages, live_pages;
  for (std::size_t i = 0; i < n * kPerSlab; ++i) {
    auto* b = static_cast<char*>(heap::allocate(kBytes).at);
    std::memset(b, 1, kBytes);
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    for (std::uintptr_t p = at / page * page; p < at + kBytes; p += page) {
      all_pages.insert(p);
      if (i % kPerSlab == 0) live_pages.insert(p);
    }
    (i % kPerSlab == 0 ? s.live : s.free).emplace_back(b, kBytes);
  }
  for (std::uintptr_t p : all_pages) {
    if (live_pages.count(p)) continue;
    if (!s.gone.empty() && reinterpret_cast<std::uintptr_t>(s.gone.back().first) + s.gone.back().second == p) {
      s.gone.back().second += page;
    } else {
      s.gone.emplace_back(reinterpret_cast<const char*>(p), page);
    }
  }
  return s;
}

std::size_t resident_bytes(const std::vector<std::pair<const char*, std::size_t>>& stretches) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t n = 0;
  for (const auto& [at, bytes] : stretches) n += resident_pages(at, bytes) * page;
  return n;
}

// Frees that leave more runs, or sparse slabs of one class, than one release takes (its passes are
// bounded, so that it never holds the heap long) go back all the same, with no free after them to
// start another: in this process, and in a child forked after the frees and before their release.
TEST(HeapReleases, FreesPastWhatOneReleaseTakesAllGoBackWithNoFreeAfterThem) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    Scattered (*make)(std::size_t);
    std::size_t pieces;
    bool in_child;
  };
  const Case cases[] = {{"3,000 runs of 64 KiB", &scattered_runs, 3'000, false},
                        {"3,000 runs of 64 KiB, in a child", &scattered_runs, 3'000, true},
                        {"1,500 sparse slabs of a class", &sparse_slabs, 1'500, false},
                        {"1,500 sparse slabs of a class, in a child", &sparse_slabs, 1'500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scattered s = c.make(c.pieces);
    ASSERT_GE(s.free.size(), c.pieces) << "too few blocks between live ones";
    // Releases before the frees: one here, so that the blocks just handed out are not taken for a
    // busy class's (a release leaves the free blocks of a class that hands out as many resident,
    // to be taken again), then one of the release thread's, whose next waits out its delay: the
    // child is forked in it.
    heap::release_unused();
    const std::uint64_t runs = heap::releases().runs;
    heap::deallocate(heap::allocate(64).at, 64);
    ASSERT_TRUE(testing::eventually([runs] { return heap::releases().runs > runs; }));
    const std::size_t freed = resident_bytes(s.gone);
    for (const auto& [at, bytes] : s.free) heap::deallocate(at, bytes);
    const auto all_gone = [&s] { return testing::eventually([&s] { return resident_bytes(s.gone) == 0; }); };
    if (c.in_child) {
      const int status = in_child([&all_gone] { return all_gone() ? 0 : 4; });
      EXPECT_EQ(status, 0) << "4: pages freed before the fork stayed resident in the child";
    } else {
      EXPECT_TRUE(all_gone()) << resident_bytes(s.gone) / kMiB << " MiB of " << freed / kMiB
                              << " MiB freed stayed resident";
    }
    for (const auto& [at, bytes] : s.live) heap::deallocate(at, bytes);
  }
}

// Holds back what the releases that follow frees give back while it lives (see hold_releases).
struct ReleasesHeld {
  ReleasesHeld() { heap::hold_releases(true); }
  ~ReleasesHeld() { heap::hold_releases(false); }
  ReleasesHeld(const ReleasesHeld&) = delete;
  ReleasesHeld& operator=(const ReleasesHeld&) = delete;
};

// Sparse slabs whose blocks were freed with no release between their hand-out and their frees (a
// fill, then a clear that keeps some answers) find their class busy at the release that follows:
// it hands out about as many blocks as it has free, so their pages stay for it to take again. They
// are owed a later look all the same, and go back once the class hands out nothing more, with no
// free after them: in this process, and in a child forked after the frees. Then the thread, held
// by no one, ends: a class that no longer hands out blocks is owed nothing more.
TEST(HeapReleases, SlabsFreedRightAfterTheirBlocksWereHandedOutGoBackOnceTheirClassIsQuiet) {
  constexpr std::size_t kKiB = 1024;
  struct Case {
    const char* name;
    bool in_child;
  };
  for (const Case c : {Case{"600 sparse slabs", false}, Case{"600 sparse slabs, in a child", true}}) {
    SCOPED_TRACE(c.name);
    // Nothing noted before is still owed: a release that came between the blocks' hand-out and
    // their frees would find no busy class.
    ASSERT_TRUE(testing::eventually([] { return !memory_release::thread().running(); }, std::chrono::seconds(30)));
    const std::uint64_t runs = heap::releases().runs;
    Scattered s;
    {
      // Noted once, as the batch closes, as a clear notes what it frees.
      const memory_release::Batch clear;
      const ReleasesHeld held;  // no release looks at the class from the hand-out to the frees
      s = sparse_slabs(600);
      for (const auto& [at, bytes] : s.free) heap::deallocate(at, bytes);
    }
    const std::size_t freed = resident_bytes(s.gone);
    const auto all_gone = [&s] { return testing::eventually([&s] { return resident_bytes(s.gone) == 0; }); };
    if (c.in_child) {
      const int status = in_child([&all_gone] { return all_gone() ? 0 : 4; });
      EXPECT_EQ(status, 0) << "4: pages freed before the fork stayed resident in the child";
    } else {
      EXPECT_TRUE(all_gone()) << resident_bytes(s.gone) / kKiB << " KiB of " << freed / kKiB
                              << " KiB freed stayed resident";
      // The release right after the frees found the class busy: they went back in a later one.
      EXPECT_GE(heap::releases().runs, runs + 2);
      EXPECT_TRUE(testing::eventually([] { return !memory_release::thread().running(); }))
          << "the thread went on looking at a class that hands out nothing";
    }
    for (const auto& [at, bytes] : s.live) heap::deallocate(at, bytes);
  }
}

// Until no trim is owed: a free starts the release that takes one owed since a store was emptied.
bool no_trim_owed() {
  heap::deallocate(heap::allocate(64).at, 64);
  return testing::eventually([] { return !heap::releases().trim_owed; });
}

// The C library's allocator is trimmed only in the release after a cache was emptied: a trim gives
// back the host program's own free pages too, which it then faults in again.
TEST(HeapReleases, OnlyTheReleaseAfterACacheWasEmptiedTrimsTheAllocator) {
  ASSERT_TRUE(no_trim_owed());
  const heap::Releases before = heap::releases();
  void* p = heap::allocate(std::size_t{1} << 20).at;
  std::memset(p, 1, std::size_t{1} << 20);
  heap::deallocate(p, std::size_t{1} << 20);
  ASSERT_TRUE(testing::eventually([&] { return heap::releases().runs > before.runs; }));
  EXPECT_EQ(heap::releases().trims, before.trims) << "a release after frees alone trimmed the allocator";
  heap::note_emptied();
  EXPECT_TRUE(testing::eventually([&] { return heap::releases().trims == before.trims + 1; }));
  // The trim is counted a moment before it stops being reported owed (never the other way round).
  EXPECT_TRUE(testing::eventually([] { return !heap::releases().trim_owed; })) << "a trim taken is still owed";
  EXPECT_EQ(heap::releases().trims, before.trims + 1);
}

// What a trim midway reads of the releases, against the trims counted before it began.
std::atomic<std::uint64_t> g_trims_before{0};
std::atomic<int> g_trim_reads{0}, g_trim_unreported{0};

void read_releases_midway() {
  const heap::Releases r = heap::releases();
  g_trim_reads.fetch_add(1);
  if (!r.trim_owed && r.trims == g_trims_before.load()) g_trim_unreported.fetch_add(1);
}

// A trim being taken is reported owed until it is counted: a test that waits until none is owed
// and then reads the count never sees a trim it did not owe counted later.
TEST(HeapReleases, ATrimBeingTakenIsReportedOwedUntilItIsCounted) {
  ASSERT_TRUE(no_trim_owed());
  g_trims_before = heap::releases().trims;
  g_trim_reads = 0;
  g_trim_unreported = 0;
  heap::set_trim_midway(&read_releases_midway);
  heap::note_emptied();
  const bool trimmed = testing::eventually([] { return heap::releases().trims > g_trims_before.load(); });
  heap::set_trim_midway(nullptr);
  ASSERT_TRUE(trimmed) << "the trim owed was never taken";
  ASSERT_GT(g_trim_reads.load(), 0) << "the trim ran no midway hook";
  EXPECT_EQ(g_trim_unreported.load(), 0) << "the trim being taken was reported neither owed nor counted";
}

// A child forked while a release takes the trim owed takes it again itself: the parent's trim
// trims the parent's allocator only.
std::atomic<pid_t> g_trim_forker{0};
std::atomic<int> g_trim_child{-3};

void fork_in_the_trim() {
  if (::getpid() != g_trim_forker.load()) return;  // the child's own trim
  g_trim_child = in_child([] {
    return testing::eventually([] { return heap::releases().trims > g_trims_before.load(); }) ? 0 : 4;
  });
}

TEST(HeapReleases, AChildForkedDuringATrimTakesItAgain) {
  ASSERT_TRUE(no_trim_owed());
  g_trims_before = heap::releases().trims;
  g_trim_forker = ::getpid();
  g_trim_child = -3;
  heap::set_trim_midway(&fork_in_the_trim);
  heap::note_emptied();
  const bool trimmed =
      testing::eventually([] { return heap::releases().trims > g_trims_before.load(); }, std::chrono::seconds(30));
  heap::set_trim_midway(nullptr);
  ASSERT_TRUE(trimmed) << "the trim owed was never taken";
  EXPECT_EQ(g_trim_child.load(), 0) << "-3: no child was forked in the trim; -1: the child hung; 4: it never took "
                                       "the trim the fork cut short";
}

// A fork while a release gives back a block with a mapping of its own: the child finds the heap
// whole (the block's pages go with no lock held, its mapping under the lock the fork waits for),
// and its own release accounts for everything.
TEST_F(EntryHeap, AForkWhileAReleaseUnmapsABlockOfItsOwnLeavesTheChildWhole) {
  constexpr std::size_t kHuge = (std::size_t{256} << 20) + 4096;
  std::atomic<bool> stop{false};
  std::thread releaser([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto* p = static_cast<char*>(heap::allocate(kHuge).at);
      for (std::size_t i = 0; i < (std::size_t{32} << 20); i += 4096) p[i] = 1;  // pages for the release to give back
      heap::deallocate(p, kHuge);
      heap::release_unused();
    }
  });
  // About one fork in eleven falls while the release gives the block back: sixty all miss that in
  // about one run of three hundred.
  testing::Turns forks(60, std::chrono::seconds(2));
  int crashed = 0, hung = 0, lost = 0;
  while (forks.next()) {
    const int status = in_child([] {
      heap::release_unused();
      const heap::Usage u = heap::usage();
      return u.free_resident_bytes == 0 ? 0 : 3;
    });
    if (status == -1) ++hung;
    if (status > 128) ++crashed;
    if (status == 3) ++lost;
  }
  stop = true;
  releaser.join();
  EXPECT_EQ(crashed, 0) << "children that died of a signal, of " << forks.taken();
  EXPECT_EQ(hung, 0) << "of " << forks.taken();
  EXPECT_EQ(lost, 0) << "children whose heap still counted a block of its own as waiting, of " << forks.taken();
}

// Forks at a release's midway point give this to check in the child: a block with a mapping of its
// own goes back, its pages gone and its mapping not yet (so the child, which has its copy, unmaps
// that); had the release unmapped it already, the parent could map something else there before the
// fork, which the child must then keep.
std::atomic<char*> g_going{nullptr};
std::atomic<int> g_going_child{-3};

bool mapped(const void* p, bool* resident = nullptr) {
  unsigned char in = 0;
  if (::mincore(const_cast<void*>(p), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), &in) != 0) return false;
  if (resident != nullptr) *resident = (in & 1) != 0;
  return true;
}

void fork_as_the_block_goes() {
  char* at = g_going.load();
  bool resident = false;
  const bool still_mapped = at != nullptr && mapped(at, &resident);
  if (at == nullptr || (still_mapped && resident)) return;  // not its turn yet: its pages are still there
  g_going = nullptr;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* anew = still_mapped ? MAP_FAILED
                            : ::mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const bool made = anew == at;
  g_going_child = in_child([at, made] {
    if (made) return mapped(at) ? 0 : 5;
    if (mapped(at)) return 6;
    heap::release_unused();
    return heap::usage().free_resident_bytes == 0 ? 0 : 3;
  });
  if (anew != MAP_FAILED) ::munmap(anew, page);
}

TEST_F(EntryHeap, AChildForkedAsAReleaseUnmapsABlockOfItsOwnUnmapsItAndNothingElse) {
  constexpr std::size_t kHuge = (std::size_t{256} << 20) + 4096;
  auto* p = static_cast<char*>(heap::allocate(kHuge).at);
  p[0] = 1;
  heap::deallocate(p, kHuge);
  g_going = p;
  g_going_child = -3;
  heap::set_release_midway(&fork_as_the_block_goes);
  heap::release_unused();
  heap::set_release_midway(nullptr);
  EXPECT_EQ(g_going.load(), nullptr) << "the release never came to the block";
  EXPECT_EQ(g_going_child.load(), 0) << "-1: the child hung; 3: it still counted the block as waiting; 5: it "
                                        "unmapped what the parent mapped anew; 6: it kept the block mapped";
}

// Children forked while other threads free blocks on no runtime and runtimes come and go find
// every lock free: they free and release, and make and drop a runtime of their own.
TEST(HeapReleases, ChildrenForkedWhileThreadsFreeAndRuntimesComeAndGoHangOnNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The children allocate and start threads: a sanitizer's allocator may be left locked by a thread
  // of the parent at the fork (AddressSanitizer's is), and ThreadSanitizer does not follow a child
  // that starts threads of its own.
  GTEST_SKIP() << "a sanitizer's runtime is not safe across fork in a process with threads";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      void* p = heap::allocate(std::size_t{1} << 20).at;
      std::memset(p, 1, 4096);
      heap::deallocate(p, std::size_t{1} << 20);
      heap::deallocate(heap::allocate(700).at, 700);
    }
  });
  threads.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
      if (!runtime) continue;
      auto entered = (*runtime)->enter();
      heap::deallocate(heap::allocate(3'000).at, 3'000);
    }
  });
  // Each child waits about a second for its release: ten at a time live side by side, each forked
  // amid the threads as before. Rounds go on for ten seconds, five at least.
  const auto child = [] {
    std::vector<void*> blocks;
    for (int k = 0; k < 8; ++k) blocks.push_back(heap::allocate(std::size_t{1} << 20).at);
    for (void* b : blocks) std::memset(b, 1, std::size_t{1} << 20);
    for (void* b : blocks) heap::deallocate(b, std::size_t{1} << 20);
    auto own = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    if (!own) return 10;
    own->reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heap::usage().free_resident_bytes != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return heap::usage().free_resident_bytes == 0 ? 0 : 4;
  };
  int hung = 0, failed = 0;
  for (testing::Turns rounds(5, std::chrono::seconds(10)); rounds.next();) {
    std::vector<pid_t> children;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(child());
      if (pid < 0) ++failed;
      else children.push_back(pid);
    }
    for (const pid_t pid : children) {
      const auto status = testing::wait_for_child(pid);
      if (!status) ++hung;
      else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) ++failed;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(hung, 0) << "children hung";
  EXPECT_EQ(failed, 0) << "children that failed (4: their frees never went back)";
}

// Each block starts with its number and a mark, written when it is handed out.
void mark(void* block, std::uint32_t n) {
  std::memcpy(block, &n, sizeof n);
  static_cast<unsigned char*>(block)[31] = 0x5A;
}

std::uint32_t number_in(const void* block) {
  std::uint32_t n;
  std::memcpy(&n, block, sizeof n);
  return n;
}

// An Emptying chooses the least full slabs of entries whose blocks fit into the room of the
// others: it names each live block of them once, live while it is visited; while it lasts no
// block is handed out there, so blocks moved elsewhere leave the chosen slabs empty and gone.
TEST_F(EntryHeap, AnEmptyingNamesTheBlocksOfTheLeastFullSlabsWhichTakeNoBlockMeanwhile) {
  constexpr std::size_t kBytes = 392;  // a class of its own among entries: 163 blocks a slab
  constexpr std::uint32_t kBlocks = 163 * 24;
  heap::release_unused();
  std::vector<void*> blocks(kBlocks);
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    blocks[i] = heap::allocate_entry(kBytes).at;
    mark(blocks[i], i);
  }
  // The first 16 slabs keep one block in four, the rest stay full.
  std::set<std::uint32_t> live;
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    if (i < 163 * 16 && i % 4 != 0) {
      heap::deallocate(blocks[i], kBytes);
    } else {
      live.insert(i);
    }
  }
  const std::size_t slabs_before = heap::usage().entry_slab_bytes;
  {
    heap::Emptying emptying(0);
    // Of 16 slabs a quarter full, 12 fit into the room of the other 4.
    EXPECT_GE(emptying.slabs(), 10u);
    EXPECT_LE(emptying.slabs(), 12u);
    struct Named {
      std::vector<std::pair<const void*, std::uint32_t>> blocks;
      bool marked = true;
    } named;
    const heap::Emptying::Visit visit = [](void* context, const void* block) {
      auto& n = *static_cast<Named*>(context);
      n.blocks.emplace_back(block, number_in(block));
      n.marked = n.marked && static_cast<const unsigned char*>(block)[31] == 0x5A;
    };
    for (std::size_t got; (got = emptying.next(50, visit, &named)) > 0;) EXPECT_LE(got, 50u);
    EXPECT_TRUE(named.marked);
    EXPECT_EQ(named.blocks.size() * 400, emptying.live_bytes());
    std::set<std::uint32_t> seen;
    for (const auto& [block, n] : named.blocks) {
      ASSERT_LT(n, kBlocks);
      EXPECT_EQ(block, blocks[n]);
      EXPECT_TRUE(live.count(n)) << n << " was freed";
      EXPECT_TRUE(seen.insert(n).second) << n << " named twice";
    }
    // Each named block moves: a new one first (it must come from a slab not chosen), then the
    // old one goes.
    for (const auto& [block, n] : named.blocks) {
      blocks[n] = heap::allocate_entry(kBytes).at;
      mark(blocks[n], n);
      heap::deallocate(const_cast<void*>(block), kBytes);
    }
    EXPECT_EQ(heap::usage().entry_slab_bytes, slabs_before - emptying.slabs() * 65'536);
  }
  for (std::uint32_t n : live) {
    EXPECT_EQ(number_in(blocks[n]), n);
    heap::deallocate(blocks[n], kBytes);
  }
  heap::release_unused();
}

// Every block the Emptying names, where it begins.
std::set<const void*> named_by(heap::Emptying& emptying) {
  std::set<const void*> named;
  const heap::Emptying::Visit visit = [](void* context, const void* block) {
    static_cast<std::set<const void*>*>(context)->insert(block);
  };
  while (emptying.next(64, visit, &named) > 0) {
  }
  return named;
}

// `count` whole slabs of entries of `bytes`, `per_slab` blocks of `size` each, the blocks of each
// slab in order; empty unless each slab's blocks lie one after another (the class's slab with room
// fills first, so none but these has room afterwards).
std::vector<std::vector<void*>> whole_slabs(std::size_t bytes, std::size_t size, std::size_t per_slab,
                                            std::size_t count) {
  std::vector<std::vector<void*>> slabs(count);
  bool in_order = true;
  for (auto& slab : slabs) {
    for (std::size_t j = 0; j < per_slab; ++j) {
      slab.push_back(heap::allocate_entry(bytes).at);
      in_order = in_order && static_cast<char*>(slab[j]) == static_cast<char*>(slab[0]) + j * size;
    }
  }
  if (in_order) return slabs;
  for (const auto& slab : slabs)
    for (void* b : slab) heap::deallocate(b, bytes);
  return {};
}

// An Emptying whose blocks no one moved (readers held their entries) leaves its slabs as they
// were: the next one to choose them names each of their live blocks again, however far the last
// one got.
TEST_F(EntryHeap, ASlabChosenAgainHasEveryLiveBlockNamedAgain) {
  constexpr std::size_t kBytes = 2'200, kSize = 2'304, kPerSlab = 28;  // a class no other test holds
  const auto slabs = whole_slabs(kBytes, kSize, kPerSlab, 4);
  ASSERT_EQ(slabs.size(), 4u) << "a slab of the class held blocks of another test";
  // The first slab keeps one block in four, the second one in two, the others stay full: of this
  // class the first alone fits into the room of the others.
  std::set<const void*> live, sparse;
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    for (std::size_t j = 0; j < kPerSlab; ++j) {
      if ((i == 0 && j % 4 != 0) || (i == 1 && j % 2 != 0)) {
        heap::deallocate(slabs[i][j], kBytes);
        continue;
      }
      live.insert(slabs[i][j]);
      if (i == 0) sparse.insert(slabs[i][j]);
    }
  }
  for (int round = 1; round <= 3; ++round) {
    heap::Emptying emptying(0);
    std::set<const void*> named;
    for (const void* b : named_by(emptying))
      if (live.count(b)) named.insert(b);
    EXPECT_EQ(named, sparse) << "Emptying " << round << " named " << named.size() << " of the " << sparse.size()
                             << " live blocks of the sparse slab";
  }
  for (const void* b : live) heap::deallocate(const_cast<void*>(b), kBytes);
}

// Of n slabs of one class each exactly half full, an Emptying chooses as many as the room of the
// others takes in, n / 2 (an odd n leaves half a slab's room short of one more), and every block it
// names moves into a slab it did not choose: none is made for them.
TEST_F(EntryHeap, AnEmptyingChoosesOnlySlabsWhoseBlocksFitIntoTheOthers) {
  constexpr std::size_t kBytes = 4'000, kSize = 4'096, kPerSlab = 16;  // a class no other test holds
  for (std::size_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(std::to_string(n) + " slabs half full");
    const auto slabs = whole_slabs(kBytes, kSize, kPerSlab, n);
    ASSERT_EQ(slabs.size(), n) << "a slab of the class held blocks of another test";
    auto slab_of = [&](const void* b) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto* base = static_cast<const char*>(slabs[i][0]);
        if (b >= base && b < base + kPerSlab * kSize) return i;
      }
      return n;  // none of them
    };
    std::set<const void*> live;
    for (const auto& slab : slabs) {
      for (std::size_t j = 0; j < kPerSlab; ++j) {
        if (j % 2 != 0) {
          heap::deallocate(slab[j], kBytes);
        } else {
          live.insert(slab[j]);
        }
      }
    }
    {
      heap::Emptying emptying(0);
      std::set<std::size_t> chosen;
      std::vector<const void*> named;
      for (const void* b : named_by(emptying)) {
        if (!live.count(b)) continue;
        named.push_back(b);
        chosen.insert(slab_of(b));
      }
      EXPECT_EQ(chosen.size(), n / 2);
      EXPECT_EQ(named.size(), chosen.size() * kPerSlab / 2);
      std::size_t elsewhere = 0;
      for (const void* b : named) {
        void* to = heap::allocate_entry(kBytes).at;
        const std::size_t i = slab_of(to);
        if (i == n || chosen.count(i)) ++elsewhere;
        live.erase(b);
        live.insert(to);
        heap::deallocate(const_cast<void*>(b), kBytes);
      }
      EXPECT_EQ(elsewhere, 0u) << "blocks moved out of the chosen slabs that the others had no room for";
    }
    for (const void* b : live) heap::deallocate(const_cast<void*>(b), kBytes);
  }
}

}  // namespace
}  // namespace quorvane::server

