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
//   block;
// - a bigger block is a run of whole pages of its own (a mapping of its own only past 256 MiB).
// Freed runs join their free neighbours. Nothing lives in a free block, so the next heap trim (see
// heap_trim.h), off the thread that freed, gives back the pages of free runs and every page of a
// sparse slab that no live block touches: when the sizes the cache holds move on, the slabs of the
// old sizes pin only the pages of the entries still in them, and the cache moves those entries
// into blocks of dense slabs (allocate_packed) once such pages add up, so that the sparse slabs
// empty and go back whole. Freeing itself never gives pages back; past 16 MiB of freed pages
// waiting, it asks for a trim.
// When the system refuses the address space, blocks come from the process's allocator instead.
// Every call is thread-safe and a forked child may go on using what it inherited.
#include <cstddef>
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
// Frees a block allocate() gave for the same number of bytes.
void deallocate(void* block, std::size_t bytes) noexcept;

// A slab whose live blocks hold less than this share of its resident pages is sparse: the
// blocks in it are worth moving, so that it empties and its pages go back.
inline constexpr double kSparseBelow = 0.5;
// The live bytes of the slab holding `block` (any address inside a live block) over the bytes of
// its pages that are resident; 1 for a block of pages of its own or of the process's allocator.
double occupancy(const void* block);
// As allocate(), but never from a sparse slab: where a block moved out of one goes.
Block allocate_packed(std::size_t bytes);

// Whether small blocks go into slabs; a build under AddressSanitizer keeps them in the process's
// allocator, which it watches.
bool slabs_in_use();

// What the heap holds: address space reserved, the runs of slabs in use, the blocks handed out
// from them, the pages of big blocks in use, freed pages waiting for the trim (free runs, big
// blocks of their own mapping), the pages of slabs in use known given back, and the free runs
// given back. Outside a release, reserved = slab + page + empty + free bytes but for blocks with
// a mapping of their own.
struct Usage {
  std::size_t reserved_bytes = 0, slab_bytes = 0, block_bytes = 0, page_bytes = 0, empty_bytes = 0,
              released_bytes = 0, free_bytes = 0;
};
Usage usage();

// Gives back the pages of free runs and those of slabs that no live block touches; what the
// process's heap trim runs first. Gives the bytes given back.
std::size_t release_empty() noexcept;

// Starts release_empty() on the current runtime's blocking pool once kReleaseEvery bytes were
// freed since the last release, one at a time; a thread with no runtime starts nothing. The
// cache calls it after evicting: the heap's release costs with what was freed, so it runs more
// often than the allocator's trim, and the pages of sizes the cache no longer takes go back soon.
inline constexpr std::size_t kReleaseEvery = std::size_t{16} << 20;
void request_release() noexcept;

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
