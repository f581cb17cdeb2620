#pragma once
// Where the cache keeps what it holds: entry blocks, its tables and its queues. These outlive the
// queries that made them, so in the process's allocator they would sit between the queries'
// short-lived buffers, and each evicted entry would leave a hole that only a block of about its
// size, made on the same thread, could fill. Here they live apart, in runs of pages of address
// space reserved for the purpose (16 MiB first, then steps doubling up to 256 MiB):
// - a block under kOwnPagesFrom goes into a slab of blocks of its size class (16-byte steps up
//   to 1 KiB, then 16 steps per doubling), slabs being runs of 64 KiB (256 KiB for classes over
//   4 KiB); a freed block is the next one its slab hands out, and a slab left empty, unless it is
//   its class's last one with room, goes back to the free runs, for a slab of any class or a big
//   block; a cache entry's block goes into slabs of entries only (allocate_entry);
// - a bigger block is a run of whole pages of its own (a mapping of its own only past 256 MiB).
// Freed runs join their free neighbours. Nothing lives in a free block, so a release
// (release_unused), off the thread that freed, gives back the pages of free runs and every page
// of a sparse slab that no live block touches. Whatever is freed, on whatever thread, a release
// follows within about a second (at once past memory_release::kReleaseEvery bytes) on the
// process's release thread, whether an engine runs or not: the freeing thread itself never gives
// pages back.
// When the sizes the cache holds move on, the slabs of the old sizes keep a block here and there;
// an Emptying picks the slabs of entries that hold the most pages per live block and the cache
// moves their entries elsewhere, so that they empty and go back whole.
// When the system refuses the address space, blocks come from the process's allocator instead.
// Every call is thread-safe and a forked child may go on using what it inherited.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace quorvane::server::entry_heap {

inline constexpr std::size_t kOwnPagesFrom = std::size_t{64} << 10;

struct Block {
  void* at = nullptr;
  bool own_pages = false;  // from this heap's own pages rather than the process's allocator
};

// A block of `bytes`, aligned for any object; throws std::bad_alloc.
Block allocate(std::size_t bytes);
// Frees a block allocate() or allocate_entry() gave for the same number of bytes.
void deallocate(void* block, std::size_t bytes) noexcept;

// What a block of `bytes` takes of the heap: its size class, or its whole pages.
std::size_t taken_by(std::size_t bytes);

// A block of `bytes` for a cache entry: entries' blocks have slabs of their own, so that every
// live block of such a slab is one an Emptying may name.
Block allocate_entry(std::size_t bytes);

// Empties the slabs of entries that hold the most resident pages per live block: chosen least
// full first, in any class, as long as their live blocks fit into the free blocks of their class's
// other slabs, until the resident bytes past the live blocks of entry slabs would come down to
// `target`. A chosen slab hands out no block while the Emptying lasts; the one who made it moves
// the blocks next() names elsewhere, and a slab whose last block goes returns to the free runs.
// Slabs still holding blocks when it ends (blocks no one could move) take blocks again.
class Emptying {
 public:
  explicit Emptying(std::size_t target);
  ~Emptying();
  Emptying(const Emptying&) = delete;
  Emptying& operator=(const Emptying&) = delete;

  std::size_t slabs() const { return slabs_; }            // chosen
  std::size_t live_bytes() const { return live_bytes_; }  // in the chosen slabs when chosen

  // Calls `visit(context, block)` (where the block begins) for up to `most` blocks of the chosen
  // slabs that next() has not named yet, each live while it is visited (its slab's lock held:
  // visit only reads it); gives how many, 0 once every one was named. A block may be freed, or
  // handed out again for another entry, as soon as its visit returns.
  using Visit = void (*)(void* context, const void* block);
  std::size_t next(std::size_t most, Visit visit, void* context);

 private:
  std::uint32_t id_ = 0;
  std::size_t slabs_ = 0, live_bytes_ = 0;
};

// What the heap holds: address space reserved, the runs of slabs in use, the blocks handed out
// from them, the pages of big blocks in use, the pages of slabs in use known given back, and the
// free runs: those whose pages may still be resident (waiting for a release) and those given
// back. Outside a release, reserved = slab + page + free_resident + free_released bytes, but for
// blocks with a mapping of their own. The entry_ figures are the part of slab, block and released
// bytes that are entries' slabs.
struct Usage {
  std::size_t reserved_bytes = 0, slab_bytes = 0, block_bytes = 0, page_bytes = 0, released_bytes = 0,
              free_resident_bytes = 0, free_released_bytes = 0;
  std::size_t entry_slab_bytes = 0, entry_block_bytes = 0, entry_released_bytes = 0;
};
Usage usage();
// The resident bytes of entry slabs past their live blocks, from the counts above: what an
// Emptying can win back, and what a release may still win back of it without moving anything.
std::size_t entry_slack();

// Gives back the pages of free runs and those of slabs that no live block touches, on the calling
// thread; gives the bytes given back. It takes them a batch at a time, for a bounded number of
// batches per class and of free runs, so that it never holds the heap long: what lies past that
// bound goes back on the process's release thread, which runs it after frees, again and again
// with a rest between until nothing is left. A class that handed out about as many blocks as it
// has free since the last release keeps their pages, to hand them out again; the release thread
// looks at it again after the usual delay, until it hands out fewer.
std::size_t release_unused() noexcept;
// A cache was emptied (cleared, or gone with its engine): the release that follows also asks the C
// library's allocator to give back the free pages it holds, once, for what the cache's queries
// left in its arenas. Never blocks; from any thread.
void note_emptied() noexcept;
// The releases that followed frees, the threads started to run them, and whether one runs now
// (see memory_release.h for when it ends); the C library allocator's trims those releases took,
// and whether one is owed (a cache was emptied since) or being taken.
struct Releases {
  std::uint64_t runs = 0, threads_started = 0;
  bool thread_running = false;
  std::uint64_t trims = 0;
  bool trim_owed = false;
};
Releases releases();
// While held, the releases that follow frees give nothing back (tests that count what waits for
// one); holding waits for one that runs. Let go, the next free starts one again.
void hold_releases(bool held) noexcept;
// Runs in the middle of every release from here on, while what it gives back is off the lists
// (for a block with a mapping of its own: once its pages went, before it is unmapped; tests fork
// there); nullptr for none.
void set_release_midway(void (*midway)()) noexcept;
// Runs in every trim a release takes from here on, once the trim is no longer owed and before it is
// counted (tests read releases() there, and fork); nullptr for none.
void set_trim_midway(void (*midway)()) noexcept;

// The resident bytes of the heap's own description of its pages (run descriptors, slab bitmaps).
std::size_t description_resident_bytes();

// A standard allocator over this heap, for the cache's tables and queues.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(entry_heap::allocate(n * sizeof(T)).at);
  }
  void deallocate(T* p, std::size_t n) noexcept { entry_heap::deallocate(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quorvane::server::entry_heap
