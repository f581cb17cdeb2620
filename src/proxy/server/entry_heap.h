#pragma once
// Where the cache keeps what it holds: entry blocks, its tables and its queues. These outlive the
// queries that made them, so in the process's allocator they would sit between the queries'
// short-lived buffers, and each evicted entry would leave a hole that only a block of about its
// size, made on the same thread, could fill. Here they live apart:
// - a block under kOwnPagesFrom goes into a slab of blocks of its size class (16-byte steps up
//   to 1 KiB, then 16 steps per doubling), slabs being 64 KiB (256 KiB for classes over 4 KiB)
//   of address space reserved for the purpose; a freed block is the next one its class hands
//   out, and a slab left empty is set aside unless it is its class's last one with room: the
//   next slab any class needs is taken from those, and the next heap trim gives their pages
//   back, off the thread that freed (see heap_trim.h);
// - a bigger block gets pages of its own; freed, it is set aside for the next block of as many
//   pages, and the next heap trim gives back those still waiting (past 16 MiB of them, the
//   freeing thread unmaps it at once).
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

// Whether small blocks go into slabs; a build under AddressSanitizer keeps them in the process's
// allocator, which it watches.
bool slabs_in_use();

// What the heap holds: address space reserved for slabs, slabs taken (in use or spare), the
// blocks handed out from them, the pages of big blocks in use, and the pages set aside (emptied
// slabs, freed big blocks).
struct Usage {
  std::size_t reserved_bytes = 0, slab_bytes = 0, block_bytes = 0, page_bytes = 0, empty_bytes = 0;
};
Usage usage();

// Gives back the pages of the slabs and big blocks set aside; what the process's heap trim runs
// first. Gives the bytes given back.
std::size_t release_empty() noexcept;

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
