#include "proxy/server/entry_heap.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/heap_trim.h"

namespace quorvane::server::entry_heap {
namespace {

// ---- size classes ---------------------------------------------------------------------------

constexpr std::size_t kFineUpTo = 1024;  // 16-byte steps up to here
constexpr std::size_t kFineClasses = kFineUpTo / 16;
constexpr std::size_t kStepsPerDoubling = 16;
constexpr std::size_t kClasses = kFineClasses + kStepsPerDoubling * (std::bit_width(kOwnPagesFrom / kFineUpTo) - 1);

constexpr std::size_t class_of(std::size_t bytes) {
  if (bytes <= kFineUpTo) return bytes == 0 ? 0 : (bytes + 15) / 16 - 1;
  const std::size_t doubling = std::bit_width(bytes - 1) - 1;  // 10 for 1025..2048
  const std::size_t base = std::size_t{1} << doubling;
  const std::size_t step = base / kStepsPerDoubling;
  const std::size_t k = (bytes - base + step - 1) / step;  // 1..16
  return kFineClasses + (doubling - 10) * kStepsPerDoubling + (k - 1);
}

constexpr std::size_t class_size(std::size_t cls) {
  if (cls < kFineClasses) return (cls + 1) * 16;
  const std::size_t j = cls - kFineClasses;
  const std::size_t base = kFineUpTo << (j / kStepsPerDoubling);
  return base + (j % kStepsPerDoubling + 1) * (base / kStepsPerDoubling);
}

static_assert(class_size(class_of(1)) == 16 && class_size(class_of(1024)) == 1024);
static_assert(class_size(class_of(1025)) == 1088 && class_size(class_of(2048)) == 2048);
static_assert(class_size(class_of(kOwnPagesFrom - 1)) == kOwnPagesFrom && class_of(kOwnPagesFrom - 1) == kClasses - 1);

// ---- slabs and the address space they come from ---------------------------------------------

constexpr std::size_t kSegment = std::size_t{64} << 10;  // a small class's slab
constexpr std::size_t kWide = 4;                         // segments in a wider class's slab
constexpr std::size_t kRegion = std::size_t{256} << 20;  // address space reserved at a time
constexpr std::size_t kSegmentsPerRegion = kRegion / kSegment;
constexpr std::size_t kMaxRegions = 4096;

// Big blocks freed wait for reuse or the next trim, up to this many and this much.
constexpr std::size_t kBigAsideMost = 64;
constexpr std::size_t kBigAsideBytes = std::size_t{16} << 20;

constexpr std::size_t slab_segments(std::size_t cls) { return class_size(cls) <= 4096 ? 1 : kWide; }

// One slab, or a run of free segments, described apart from its pages so that a slab given back
// touches none of them. A slab's descriptor is that of its first segment.
struct Slab {
  void* free = nullptr;  // freed blocks, each holding the next one in its first word
  std::uint32_t bump = 0;  // the blocks from here on were never handed out
  std::uint32_t live = 0;
  std::uint32_t capacity = 0;
  bool listed = false;  // on its class's list of slabs with room
  Slab* prev = nullptr;
  Slab* next = nullptr;  // on its class's list, or on a list of free runs
  std::byte* base = nullptr;
};

struct Region {
  std::byte* base = nullptr;
  Slab* slabs = nullptr;  // one per segment
};

struct alignas(64) Class {
  std::mutex mu;
  Slab* with_room = nullptr;  // slabs with a free block, the one blocks come from first
};

struct Heap {
  std::array<Class, kClasses> classes;
  std::mutex space_mu;  // taken inside a class's lock, never the other way round
  Slab* free_segments = nullptr;   // given back, so untouched until taken again
  Slab* free_runs = nullptr;       // kWide segments each
  Slab* empty_segments = nullptr;  // emptied, their pages still resident until the next heap trim
  Slab* empty_runs = nullptr;
  Region* carving = nullptr;      // the region new runs are carved from
  std::size_t carved = 0;         // its segments taken so far
  bool out_of_space = false;      // the system refused a region: allocator from then on
  std::array<Region, kMaxRegions> regions;
  std::atomic<std::size_t> region_count{0};  // regions[i] is set before the count covers it
  std::atomic<std::size_t> slab_bytes{0}, block_bytes{0}, page_bytes{0}, empty_bytes{0};
  // Big blocks freed and set aside for one of the same pages, until the next heap trim.
  struct Aside {
    void* at;
    std::size_t bytes;  // whole pages
  };
  std::mutex big_mu;
  std::array<Aside, kBigAsideMost> aside;
  std::size_t aside_count = 0, aside_bytes = 0;
};

Heap& heap() {
  // Never destroyed: entries may be freed while the process exits.
  static Heap* const h = [] {
    auto* made = new Heap;
    set_release_before_trim(&release_empty);
    ::pthread_atfork(
        [] {
          for (Class& c : heap().classes) c.mu.lock();
          heap().space_mu.lock();
          heap().big_mu.lock();
        },
        [] {
          heap().big_mu.unlock();
          heap().space_mu.unlock();
          for (Class& c : heap().classes) c.mu.unlock();
        },
        [] {
          heap().big_mu.unlock();
          heap().space_mu.unlock();
          for (Class& c : heap().classes) c.mu.unlock();
        });
    return made;
  }();
  return *h;
}

void* reserve(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Under space_mu. A run of kWide segments, or nullptr when no address space is left.
Slab* take_run(Heap& h) {
  if (h.empty_runs != nullptr) {
    h.empty_bytes.fetch_sub(kWide * kSegment, std::memory_order_relaxed);
    return std::exchange(h.empty_runs, h.empty_runs->next);
  }
  if (h.free_runs != nullptr) return std::exchange(h.free_runs, h.free_runs->next);
  if (h.carving == nullptr || h.carved == kSegmentsPerRegion) {
    const std::size_t n = h.region_count.load(std::memory_order_relaxed);
    if (h.out_of_space || n == kMaxRegions) return nullptr;
    auto* base = static_cast<std::byte*>(reserve(kRegion));
    auto* slabs = static_cast<Slab*>(reserve(kSegmentsPerRegion * sizeof(Slab)));
    if (base == nullptr || slabs == nullptr) {
      if (base != nullptr) ::munmap(base, kRegion);
      if (slabs != nullptr) ::munmap(slabs, kSegmentsPerRegion * sizeof(Slab));
      h.out_of_space = true;
      return nullptr;
    }
    h.regions[n] = Region{base, slabs};
    h.region_count.store(n + 1, std::memory_order_release);
    h.carving = &h.regions[n];
    h.carved = 0;
  }
  Slab* run = &h.carving->slabs[h.carved];
  run->base = h.carving->base + h.carved * kSegment;
  for (std::size_t i = 1; i < kWide; ++i) h.carving->slabs[h.carved + i].base = run->base + i * kSegment;
  h.carved += kWide;
  return run;
}

// Under space_mu.
Slab* take_segments(Heap& h, std::size_t segments) {
  if (segments == kWide) return take_run(h);
  if (h.empty_segments != nullptr) {
    h.empty_bytes.fetch_sub(kSegment, std::memory_order_relaxed);
    return std::exchange(h.empty_segments, h.empty_segments->next);
  }
  if (h.free_segments == nullptr) {
    Slab* run = take_run(h);
    if (run == nullptr) return nullptr;
    for (std::size_t i = kWide - 1; i > 0; --i) {
      run[i].next = h.free_segments;
      h.free_segments = &run[i];
    }
    return run;
  }
  return std::exchange(h.free_segments, h.free_segments->next);
}

// Under space_mu. An emptied slab is the first taken for a new one, its pages still resident;
// the next heap trim gives back those still empty (see release_empty), off the thread that freed.
void set_aside(Heap& h, Slab* s, std::size_t segments) {
  s->free = nullptr;
  s->bump = s->live = s->capacity = 0;
  s->listed = false;
  s->prev = nullptr;
  Slab*& list = segments == kWide ? h.empty_runs : h.empty_segments;
  s->next = list;
  list = s;
  h.empty_bytes.fetch_add(segments * kSegment, std::memory_order_relaxed);
}

void unlist(Class& c, Slab* s) {
  (s->prev != nullptr ? s->prev->next : c.with_room) = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void list_first(Class& c, Slab* s) {
  s->prev = nullptr;
  s->next = c.with_room;
  if (c.with_room != nullptr) c.with_room->prev = s;
  c.with_room = s;
  s->listed = true;
}

// The slab holding `p` when it lies in a region, else nullptr.
Slab* slab_of(Heap& h, const void* p, std::size_t segments) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t n = h.region_count.load(std::memory_order_acquire);
  for (std::size_t i = n; i-- > 0;) {
    const Region& r = h.regions[i];
    const auto base = reinterpret_cast<std::uintptr_t>(r.base);
    if (at >= base && at - base < kRegion) {
      const std::size_t segment = (at - base) / kSegment;
      return &r.slabs[segment - segment % segments];
    }
  }
  return nullptr;
}

// ---- blocks with pages of their own ---------------------------------------------------------

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

bool page_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % page_size() == 0; }

// A big block the system would not map (vm.max_map_count reached, say) comes from the allocator
// instead, placed off a page boundary so that deallocate() tells the two apart, with the
// allocator's own pointer kept just before it.
constexpr std::size_t kFallbackLead = 32;

void* big_fallback(std::size_t bytes) {
  auto* raw = static_cast<std::byte*>(::operator new(bytes + kFallbackLead));
  std::byte* block = raw + kFallbackLead / 2;
  if (page_aligned(block)) block = raw + kFallbackLead;
  std::memcpy(block - sizeof raw, &raw, sizeof raw);
  return block;
}

// AddressSanitizer watches blocks of the process's allocator only: a build under it keeps every
// small block there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif

}  // namespace

Block allocate(std::size_t bytes) {
  if (bytes >= kOwnPagesFrom) {
    Heap& h = heap();
    const std::size_t pages = whole_pages(bytes);
    void* p = nullptr;
    {
      std::lock_guard lock(h.big_mu);
      for (std::size_t i = 0; i < h.aside_count; ++i) {
        if (h.aside[i].bytes != pages) continue;
        p = h.aside[i].at;
        h.aside[i] = h.aside[--h.aside_count];
        h.aside_bytes -= pages;
        h.empty_bytes.fetch_sub(pages, std::memory_order_relaxed);
        break;
      }
    }
    if (p == nullptr) {
      p = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return Block{big_fallback(bytes), false};
    }
    h.page_bytes.fetch_add(pages, std::memory_order_relaxed);
    return Block{p, true};
  }
  if (!kSlabs) return Block{::operator new(bytes), false};
  Heap& h = heap();
  const std::size_t cls = class_of(bytes);
  const std::size_t size = class_size(cls);
  Class& c = h.classes[cls];
  std::lock_guard lock(c.mu);
  Slab* s = c.with_room;
  if (s == nullptr) {
    const std::size_t segments = slab_segments(cls);
    {
      std::lock_guard space(h.space_mu);
      s = take_segments(h, segments);
    }
    if (s == nullptr) return Block{::operator new(bytes), false};
    s->capacity = static_cast<std::uint32_t>(segments * kSegment / size);
    list_first(c, s);
    h.slab_bytes.fetch_add(segments * kSegment, std::memory_order_relaxed);
  }
  void* p;
  if (s->free != nullptr) {
    p = s->free;
    std::memcpy(&s->free, p, sizeof(void*));
  } else {
    p = s->base + std::size_t{s->bump} * size;
    ++s->bump;
  }
  ++s->live;
  if (s->free == nullptr && s->bump == s->capacity) unlist(c, s);
  h.block_bytes.fetch_add(size, std::memory_order_relaxed);
  return Block{p, true};
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes >= kOwnPagesFrom) {
    if (page_aligned(block)) {
      Heap& h = heap();
      const std::size_t pages = whole_pages(bytes);
      h.page_bytes.fetch_sub(pages, std::memory_order_relaxed);
      {
        // Set aside for the next block of its pages, or for the trim; only past what may wait
        // does the freeing thread unmap it.
        std::lock_guard lock(h.big_mu);
        if (h.aside_count < kBigAsideMost && h.aside_bytes + pages <= kBigAsideBytes) {
          h.aside[h.aside_count++] = Heap::Aside{block, pages};
          h.aside_bytes += pages;
          h.empty_bytes.fetch_add(pages, std::memory_order_relaxed);
          return;
        }
      }
      ::munmap(block, pages);
    } else {
      std::byte* raw;
      std::memcpy(&raw, static_cast<std::byte*>(block) - sizeof raw, sizeof raw);
      ::operator delete(raw);
    }
    return;
  }
  Heap& h = heap();
  const std::size_t cls = class_of(bytes);
  const std::size_t segments = slab_segments(cls);
  Slab* s = kSlabs ? slab_of(h, block, segments) : nullptr;
  if (s == nullptr) {
    ::operator delete(block);
    return;
  }
  Class& c = h.classes[cls];
  std::lock_guard lock(c.mu);
  std::memcpy(block, &s->free, sizeof(void*));
  s->free = block;
  --s->live;
  h.block_bytes.fetch_sub(class_size(cls), std::memory_order_relaxed);
  const bool only_one_with_room = s->listed && c.with_room == s && s->next == nullptr;
  if (s->live == 0 && !only_one_with_room) {
    // Empty, and not the class's only slab with room: set aside for any class, or for the trim.
    if (s->listed) unlist(c, s);
    h.slab_bytes.fetch_sub(segments * kSegment, std::memory_order_relaxed);
    std::lock_guard space(h.space_mu);
    set_aside(h, s, segments);
    return;
  }
  if (!s->listed) list_first(c, s);
}

bool slabs_in_use() { return kSlabs; }

std::size_t release_empty() noexcept {
  Heap& h = heap();
  Slab* segments;
  Slab* runs;
  {
    std::lock_guard space(h.space_mu);
    segments = std::exchange(h.empty_segments, nullptr);
    runs = std::exchange(h.empty_runs, nullptr);
  }
  // Taken off the lists, these slabs are this call's alone while their pages go back.
  auto give_back = [](Slab* list, std::size_t bytes) {
    std::size_t n = 0;
    for (Slab* s = list; s != nullptr; s = s->next, n += bytes) ::madvise(s->base, bytes, MADV_DONTNEED);
    return n;
  };
  std::size_t released = give_back(segments, kSegment) + give_back(runs, kWide * kSegment);
  std::array<Heap::Aside, kBigAsideMost> big;
  std::size_t big_count = 0;
  {
    std::lock_guard lock(h.big_mu);
    big_count = std::exchange(h.aside_count, 0);
    std::copy_n(h.aside.begin(), big_count, big.begin());
    h.aside_bytes = 0;
  }
  for (std::size_t i = 0; i < big_count; ++i) {
    ::munmap(big[i].at, big[i].bytes);
    released += big[i].bytes;
  }
  auto append = [](Slab* list, Slab*& to) {
    while (list != nullptr) {
      Slab* next = list->next;
      list->next = to;
      to = list;
      list = next;
    }
  };
  std::lock_guard space(h.space_mu);
  append(segments, h.free_segments);
  append(runs, h.free_runs);
  h.empty_bytes.fetch_sub(released, std::memory_order_relaxed);
  return released;
}

Usage usage() {
  Heap& h = heap();
  return Usage{h.region_count.load(std::memory_order_relaxed) * kRegion, h.slab_bytes.load(std::memory_order_relaxed),
               h.block_bytes.load(std::memory_order_relaxed), h.page_bytes.load(std::memory_order_relaxed),
               h.empty_bytes.load(std::memory_order_relaxed)};
}

}  // namespace quorvane::server::entry_heap
