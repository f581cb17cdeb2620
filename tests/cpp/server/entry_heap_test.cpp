#include "proxy/server/entry_heap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace quorvane::server {
namespace {

namespace heap = entry_heap;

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

// Blocks of every size a cache holds, small and big, written whole and read back after their
// neighbours were written, freed and handed out again: no block overlaps another.
TEST(EntryHeap, BlocksOfEverySizeAreAlignedAndKeepTheirBytes) {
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
TEST(EntryHeap, EmptySlabsGoBackAndFreedBlocksAreTakenFirst) {
  if (!heap::slabs_in_use()) GTEST_SKIP() << "small blocks are the allocator's in this build";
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
  EXPECT_GE(after.empty_bytes, 11u * 65'536);                // the rest, set aside
  EXPECT_EQ(after.reserved_bytes, full.reserved_bytes);
  // Freeing gave nothing back on the freeing thread: the trim's release does.
  EXPECT_GE(heap::release_empty(), 11u * 65'536);
  EXPECT_EQ(heap::usage().empty_bytes, 0u);

  // A slab set aside is the next one taken, by any class.
  const heap::Block a = heap::allocate(kBytes);
  heap::deallocate(a.at, kBytes);  // its class's only slab with room: kept
  std::vector<void*> wide;
  for (int i = 0; i < 40; ++i) wide.push_back(heap::allocate(9'000).at);  // 2 slabs of 256 KiB, 28 blocks each
  for (void* p : wide) heap::deallocate(p, 9'000);
  const std::size_t aside = heap::usage().empty_bytes;
  EXPECT_GE(aside, 4u * 65'536);
  const std::size_t reserved = heap::usage().reserved_bytes;
  wide.clear();
  for (int i = 0; i < 40; ++i) wide.push_back(heap::allocate(9'000).at);
  EXPECT_LT(heap::usage().empty_bytes, aside);
  EXPECT_EQ(heap::usage().reserved_bytes, reserved);
  for (void* p : wide) heap::deallocate(p, 9'000);
  heap::release_empty();
}

TEST(EntryHeap, BigBlocksHavePagesOfTheirOwnAndWaitForReuseOrTheTrim) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t bytes : {heap::kOwnPagesFrom, std::size_t{200'000}, std::size_t{3} << 20}) {
    const heap::Block b = heap::allocate(bytes);
    EXPECT_TRUE(b.own_pages);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.at) % page, 0u);
    std::memset(b.at, 1, bytes);
    heap::deallocate(b.at, bytes);
  }
  // A freed big block waits for the next one of its pages, then for the trim's release.
  heap::release_empty();
  const heap::Block first = heap::allocate(300'000);
  heap::deallocate(first.at, 300'000);
  EXPECT_GE(heap::usage().empty_bytes, 300'000u);
  EXPECT_EQ(heap::allocate(301'000).at, first.at);  // as many pages
  heap::deallocate(first.at, 301'000);
  EXPECT_GE(heap::release_empty(), 300'000u);
  EXPECT_EQ(heap::usage().empty_bytes, 0u);
  // Past what may wait, the freeing thread unmaps: 40 blocks of 1 MiB leave at most 16 MiB aside.
  std::vector<void*> many;
  for (int i = 0; i < 40; ++i) many.push_back(heap::allocate(std::size_t{1} << 20).at);
  for (void* p : many) heap::deallocate(p, std::size_t{1} << 20);
  EXPECT_LE(heap::usage().empty_bytes, std::size_t{16} << 20);
  heap::release_empty();
}

// Threads that allocate and free blocks of one another's classes leave the counts where they
// started; a child forked meanwhile allocates and frees too, and exits.
TEST(EntryHeap, ThreadsAndForkedChildrenShareTheHeap) {
  const heap::Usage before = heap::usage();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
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
  // Forks only where the slabs are in use: a sanitizer's allocator, which takes their place
  // otherwise, is not this heap's to make fork-safe.
  for (int i = 0; i < (heap::slabs_in_use() ? 20 : 0); ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No allocation but the heap's own: the child of a process with threads may find another
      // allocator's lock taken for good.
      void* got[64];
      int n = 0;
      for (std::size_t b = 16; b < 40'000 && n < 64; b = b * 5 / 4 + 16) got[n++] = heap::allocate(b).at;
      std::size_t b = 16;
      for (int k = 0; k < n; ++k, b = b * 5 / 4 + 16) heap::deallocate(got[k], b);
      ::_exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a forked child hung in the heap";
      break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(heap::usage().block_bytes, before.block_bytes);
}

}  // namespace
}  // namespace quorvane::server
