#include "proxy/server/entry_heap.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quorvane::server::entry_heap {
namespace {

// AddressSanitizer sees into this heap through poisoning: a block is addressable only while it is
// handed out, and only for the bytes asked for; a slab's blocks are poisoned when it is made.
#if defined(__SANITIZE_ADDRESS__)
void poison(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
#endif

// ---- size classes ---------------------------------------------------------------------------

constexpr std::size_t kFineUpTo = 1024;  // 16-byte steps up to here
constexpr std::size_t kFineClasses = kFineUpTo / 16;
constexpr std::size_t kStepsPerDoubling = 16;
constexpr std::size_t kSizes = kFineClasses + kStepsPerDoubling * (std::bit_width(kOwnPagesFrom / kFineUpTo) - 1);
// Each size has two classes: blocks of the cache's tables and queues, and entries' blocks, whose
// slabs hold nothing else (so that every live block of one is an entry).
constexpr std::size_t kClasses = 2 * kSizes;

constexpr std::size_t size_of_class(std::size_t bytes) {
  if (bytes <= kFineUpTo) return bytes == 0 ? 0 : (bytes + 15) / 16 - 1;
  const std::size_t doubling = std::bit_width(bytes - 1) - 1;  // 10 for 1025..2048
  const std::size_t base = std::size_t{1} << doubling;
  const std::size_t step = base / kStepsPerDoubling;
  const std::size_t k = (bytes - base + step - 1) / step;  // 1..16
  return kFineClasses + (doubling - 10) * kStepsPerDoubling + (k - 1);
}

constexpr std::size_t class_of(std::size_t bytes, bool entry) { return size_of_class(bytes) + (entry ? kSizes : 0); }
constexpr bool entry_class(std::size_t cls) { return cls >= kSizes; }

constexpr std::size_t class_size(std::size_t cls) {
  cls %= kSizes;
  if (cls < kFineClasses) return (cls + 1) * 16;
  const std::size_t j = cls - kFineClasses;
  const std::size_t base = kFineUpTo << (j / kStepsPerDoubling);
  return base + (j % kStepsPerDoubling + 1) * (base / kStepsPerDoubling);
}

// Both sides of the heap decide with this one test: a block handed out from a slab and freed as
// one with pages of its own (or the reverse) would corrupt both.
constexpr bool in_slab(std::size_t bytes) { return bytes < kOwnPagesFrom; }

static_assert(class_size(class_of(1, false)) == 16 && class_size(class_of(1024, false)) == 1024);
static_assert(class_size(class_of(1025, true)) == 1088 && class_size(class_of(2048, false)) == 2048);
static_assert(class_size(class_of(kOwnPagesFrom - 1, false)) == kOwnPagesFrom &&
              class_of(kOwnPagesFrom - 1, true) == kClasses - 1);
static_assert(!in_slab(kOwnPagesFrom) && in_slab(kOwnPagesFrom - 1));

// ---- pages, runs of them, and the regions they come from -------------------------------------
//
// Slabs and big blocks alike are runs of pages carved from regions of reserved address space; a
// freed run joins its free neighbours, so pages a slab of one size let go serve a slab of another
// or a big block. Each run is described apart from its pages (in the region's own table), and a
// slab's free blocks are a bitmap there too: no free block holds anything, so the pages of a
// sparse slab that no live block touches can go back to the system while the slab lives on. Which
// free pages may still be resident is kept page by page, so that runs join whatever their pages'
// state and a slab made on given-back pages knows them.

constexpr std::size_t kPage = 4096;
constexpr std::size_t kBitWordsPerPage = kPage / 16 / 64;  // a slab's bitmap: one bit per block, 16 bytes the least
constexpr std::size_t kFirstRegion = std::size_t{16} << 20;  // small to start: an engine under `ulimit -v` runs
constexpr std::size_t kLastRegion = std::size_t{256} << 20;
constexpr std::size_t kMaxRegions = 4096;
constexpr std::size_t kExact = 128;  // free runs up to this many pages are filed by length
constexpr std::size_t kMostSlabPages = 64;

constexpr std::size_t slab_pages(std::size_t cls) { return class_size(cls) <= 4096 ? 16 : kMostSlabPages; }
static_assert(slab_pages(kClasses - 1) * kPage / class_size(kClasses - 1) >= 4);

enum class Kind : std::uint8_t { Free, Slab, Big, Releasing };

struct Span {
  Span* prev = nullptr;
  Span* next = nullptr;  // on its class's list of slabs with room or being emptied, or on a list of free runs
  std::byte* base = nullptr;
  std::uint64_t* bits = nullptr;  // a slab's freed blocks
  std::uint64_t released = 0;     // a slab's pages known not resident (bit i: page i)
  std::uint32_t pages = 0;
  std::uint32_t region = 0;
  std::uint32_t resident = 0;  // a free run's pages that may be resident
  Kind kind = Kind::Free;
  bool listed = false;       // a slab on its class's list of slabs with room
  bool releasing = false;    // a slab the release is giving pages of back
  bool freed_since = false;  // a slab a block was freed into since the release last looked
  std::uint16_t cls = 0;
  std::uint32_t emptying = 0;  // the Emptying that chose the slab; 0: none
  std::uint32_t scan = 0;      // the block an Emptying names next
  std::uint32_t bump = 0;      // blocks from here on were never handed out since the slab was made
  std::uint32_t live = 0, freed = 0, capacity = 0;
  std::uint32_t hint = 0;  // no freed block lies in a bitmap word before this one
};

struct Region {
  std::byte* base = nullptr;
  std::size_t pages = 0;
  Span* spans = nullptr;           // the descriptor of the run starting at each page
  std::uint32_t* heads = nullptr;  // the first page of the run holding a page: every page of a slab,
                                   // the first and last of any other run
  std::uint64_t* bits = nullptr;   // kBitWordsPerPage words per page, for the slab starting there
  std::uint64_t* warm = nullptr;   // a free page that may be resident (bit per page)
};

struct alignas(64) Stripe {
  std::mutex mu;
};

struct Class {
  Span* head = nullptr;  // slabs with a free block, the one blocks come from first
  Span* tail = nullptr;
  Span* emptying = nullptr;  // slabs an Emptying chose: no block is handed out there
  std::size_t freed = 0;     // blocks freed in its slabs with room
  std::size_t handed = 0;    // blocks handed out since the last release
  bool freed_since = false;  // a block was freed since the release last looked at every slab
};

// Class locks are striped: the fork handlers hold every lock at once, and a deadlock detector
// (ThreadSanitizer's tracks 64) must be able to follow them.
constexpr std::size_t kStripes = 32;

// A block bigger than a region gets a mapping of its own; freed, it waits for the release.
struct Huge {
  Huge* next;
  std::size_t bytes;
};

constexpr std::size_t kBatch = 64;

// Counts kept apart for the slabs of plain blocks (0) and of entries (1).
struct SlabCounts {
  std::atomic<std::size_t> slab_bytes{0}, block_bytes{0}, released_bytes{0};
};

struct Heap {
  // One release at a time. The fork handlers do not take it: what a release has off the lists
  // is recorded below, and a child files it back itself.
  std::mutex release_mu;
  std::array<Stripe, kStripes> stripes;
  std::array<Class, kClasses> classes;
  std::mutex pages_mu;  // what follows; taken inside a stripe's lock, never the other way round
  std::array<Span*, kExact + 1> exact{};  // free runs by length, those with resident pages first
  std::array<Span*, kExact + 1> exact_tail{};
  std::array<std::uint64_t, (kExact + 64) / 64> exact_filled{};
  Span* large = nullptr;  // longer free runs
  std::size_t next_region = kFirstRegion;
  Huge* huge_aside = nullptr;
  std::array<Region, kMaxRegions> regions;
  std::atomic<std::size_t> region_count{0};  // regions[i] is set before the count covers it
  std::atomic<std::size_t> reserved{0}, page_bytes{0}, free_resident{0}, free_released{0};
  std::array<SlabCounts, 2> slabs;
  std::uint32_t next_emptying = 0;  // under pages_mu
  // What a release has off every list while it gives pages back: runs (under pages_mu), slabs of
  // one class (under that class's stripe), a mapping of its own (under pages_mu; its pages go
  // back with no lock held, but it is unmapped under pages_mu, so a forked child that finds it
  // here finds it mapped).
  std::array<Span*, kBatch> out_runs{};
  std::size_t out_run_count = 0;
  std::array<Span*, kBatch> out_slabs{};
  std::size_t out_slab_count = 0;
  Huge* out_huge = nullptr;
  std::size_t out_huge_bytes = 0;
};

Heap& heap();
void in_child_after_fork();
std::atomic<bool> g_releases_held{false};  // see hold_releases()
std::atomic<bool> g_trim_owed{false};       // see note_emptied()
std::atomic<std::uint64_t> g_trims{0};
std::atomic<bool> g_trimming{false};  // a release is taking the trim owed, not yet counted
std::atomic<void (*)()> g_trim_midway{nullptr};
memory_release::Left release_after_frees() noexcept;

void lock_all(Heap& h) {
  for (Stripe& s : h.stripes) s.mu.lock();
  h.pages_mu.lock();
}

void unlock_all(Heap& h) {
  h.pages_mu.unlock();
  for (std::size_t i = kStripes; i-- > 0;) h.stripes[i].mu.unlock();
}

Heap& heap() {
  // Never destroyed: entries may be freed while the process exits.
  static Heap* const h = [] {
    auto* made = new Heap;
    // Each lock is held briefly, never across a system call that gives pages back (a mapping of
    // its own is unmapped under pages_mu only once its pages went), so a fork waits for no release.
    // Registered before the step: a child's release runs only once its heap is whole again.
    ::pthread_atfork([] { lock_all(heap()); }, [] { unlock_all(heap()); }, &in_child_after_fork);
    memory_release::add_step(&release_after_frees);
    return made;
  }();
  return *h;
}

std::mutex& stripe_of(Heap& h, std::size_t cls) { return h.stripes[cls % kStripes].mu; }
SlabCounts& counts_of(Heap& h, std::size_t cls) { return h.slabs[entry_class(cls) ? 1 : 0]; }

std::size_t system_page() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : kPage;
  }();
  return size;
}

bool page_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % system_page() == 0; }

// Both made as the module loads, before any thread of its own runs: one made on first use could be
// halfway made by another thread when a fork comes, and the child would wait on its guard for good.
[[maybe_unused]] Heap& g_heap_at_load = heap();
[[maybe_unused]] const std::size_t g_page_at_load = system_page();

// Gives back the system pages wholly inside [p, p + bytes); nothing in them is kept.
void give_back(std::byte* p, std::size_t bytes) {
  const std::size_t page = system_page();
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void* reserve(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

std::size_t index_in(const Region& r, const Span* s) { return static_cast<std::size_t>(s - r.spans); }

// The region holding `p`, else nullptr.
Region* region_of(Heap& h, const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t n = h.region_count.load(std::memory_order_acquire);
  for (std::size_t i = n; i-- > 0;) {
    Region& r = h.regions[i];
    const auto base = reinterpret_cast<std::uintptr_t>(r.base);
    if (at >= base && at - base < r.pages * kPage) return &r;
  }
  return nullptr;
}

// The run holding `block`, which begins a live block: a slab's every page names it, a big block
// begins it.
Span* span_at(const Region& r, const void* block) {
  const std::size_t page = static_cast<std::size_t>(static_cast<const std::byte*>(block) - r.base) / kPage;
  return &r.spans[r.heads[page]];
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage; }

std::uint64_t low_bits(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// ---- which free pages may be resident (under pages_mu) ----------------------------------------

// A word of the warm bits. Written under pages_mu only, but a release reads the bits of a run it
// took off the lists with no lock held while a neighbouring run's bits in the same word change:
// every access is atomic (relaxed: the bits of a run off the lists change under no one else).
std::uint64_t warm_word(const Region& r, std::size_t w) {
  return std::atomic_ref<std::uint64_t>(r.warm[w]).load(std::memory_order_relaxed);
}

bool is_warm(const Region& r, std::size_t page) { return (warm_word(r, page / 64) >> (page % 64) & 1) != 0; }

// Sets or clears the bits of pages [first, first + n) of the region; gives how many changed.
std::size_t mark_warm(Region& r, std::size_t first, std::size_t n, bool warm) {
  std::size_t changed = 0;
  for (std::size_t p = first, end = first + n; p < end;) {
    const std::size_t w = p / 64, b = p % 64, k = std::min<std::size_t>(64 - b, end - p);
    const std::uint64_t m = low_bits(k) << b;
    const std::uint64_t was = warm_word(r, w);
    changed += static_cast<std::size_t>(std::popcount((warm ? ~was : was) & m));
    std::atomic_ref<std::uint64_t>(r.warm[w]).store(warm ? was | m : was & ~m, std::memory_order_relaxed);
    p += k;
  }
  return changed;
}

std::size_t count_warm(const Region& r, std::size_t first, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t p = first, end = first + n; p < end;) {
    const std::size_t w = p / 64, b = p % 64, k = std::min<std::size_t>(64 - b, end - p);
    count += static_cast<std::size_t>(std::popcount(warm_word(r, w) & (low_bits(k) << b)));
    p += k;
  }
  return count;
}

// The warm bits of pages [first, first + n), n <= 64, as bit i for page first + i.
std::uint64_t warm_mask(const Region& r, std::size_t first, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (is_warm(r, first + i)) m |= std::uint64_t{1} << i;
  return m;
}

// ---- free runs (all under pages_mu) ---------------------------------------------------------

void mark_ends(Heap& h, Span* s) {
  Region& r = h.regions[s->region];
  const auto first = static_cast<std::uint32_t>(index_in(r, s));
  r.heads[first] = first;
  r.heads[first + s->pages - 1] = first;
}

void file_free(Heap& h, Span* s) {
  s->kind = Kind::Free;
  mark_ends(h, s);
  h.free_resident.fetch_add(std::size_t{s->resident} * kPage, std::memory_order_relaxed);
  h.free_released.fetch_add(std::size_t{s->pages - s->resident} * kPage, std::memory_order_relaxed);
  if (s->pages > kExact) {
    s->prev = nullptr;
    s->next = h.large;
    if (h.large != nullptr) h.large->prev = s;
    h.large = s;
    return;
  }
  const std::size_t n = s->pages;
  Span*& head = h.exact[n];
  Span*& tail = h.exact_tail[n];
  // Runs with resident pages are taken first: they cost no page faults.
  if (head == nullptr) {
    s->prev = s->next = nullptr;
    head = tail = s;
  } else if (s->resident != 0) {
    s->prev = nullptr;
    s->next = head;
    head->prev = s;
    head = s;
  } else {
    s->next = nullptr;
    s->prev = tail;
    tail->next = s;
    tail = s;
  }
  h.exact_filled[n / 64] |= std::uint64_t{1} << (n % 64);
}

void unfile(Heap& h, Span* s) {
  h.free_resident.fetch_sub(std::size_t{s->resident} * kPage, std::memory_order_relaxed);
  h.free_released.fetch_sub(std::size_t{s->pages - s->resident} * kPage, std::memory_order_relaxed);
  if (s->pages > kExact) {
    (s->prev != nullptr ? s->prev->next : h.large) = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
  } else {
    const std::size_t n = s->pages;
    (s->prev != nullptr ? s->prev->next : h.exact[n]) = s->next;
    (s->next != nullptr ? s->next->prev : h.exact_tail[n]) = s->prev;
    if (h.exact[n] == nullptr) h.exact_filled[n / 64] &= ~(std::uint64_t{1} << (n % 64));
  }
  s->prev = s->next = nullptr;
}

// A run freed, its pages' warm bits already set as they are, joined with its free neighbours
// whatever their pages' state.
void give_pages(Heap& h, Span* s) {
  Region& r = h.regions[s->region];
  const std::size_t first = index_in(r, s);
  s->resident = static_cast<std::uint32_t>(count_warm(r, first, s->pages));
  const std::size_t end = first + s->pages;
  if (end < r.pages) {
    Span* next = &r.spans[end];
    if (next->kind == Kind::Free) {
      unfile(h, next);
      s->pages += next->pages;
      s->resident += next->resident;
    }
  }
  if (first > 0) {
    Span* prev = &r.spans[r.heads[first - 1]];
    if (prev->kind == Kind::Free) {
      unfile(h, prev);
      prev->pages += s->pages;
      prev->resident += s->resident;
      s = prev;
    }
  }
  file_free(h, s);
}

bool add_region(Heap& h, std::size_t pages_needed) {
  const std::size_t n = h.region_count.load(std::memory_order_relaxed);
  if (n == kMaxRegions) return false;
  // Growing steps; when the system refuses one (an address-space limit), smaller ones down to
  // what is needed. A refusal is not remembered for good: the next region asked for starts small
  // again, and a block too big to fit leaves room for the smaller ones that do.
  std::size_t bytes = h.next_region;
  while (bytes < pages_needed * kPage) bytes *= 2;
  const std::size_t least = std::max(kFirstRegion, std::bit_ceil(pages_needed * kPage));
  for (;; bytes /= 2) {
    const std::size_t pages = bytes / kPage;
    const std::size_t meta_bytes = pages * (kBitWordsPerPage * 8 + sizeof(std::uint32_t) + sizeof(Span)) + pages / 8;
    const std::size_t meta = (meta_bytes + kPage - 1) / kPage * kPage;
    if (auto* base = static_cast<std::byte*>(reserve(bytes + meta))) {
      Region& r = h.regions[n];
      r.base = base;
      r.pages = pages;
      r.bits = reinterpret_cast<std::uint64_t*>(base + bytes);
      r.warm = r.bits + pages * kBitWordsPerPage;
      r.heads = reinterpret_cast<std::uint32_t*>(r.warm + pages / 64);
      r.spans = reinterpret_cast<Span*>(base + bytes + pages * (kBitWordsPerPage * 8 + sizeof(std::uint32_t)) + pages / 8);
      Span* all = ::new (&r.spans[0]) Span;
      all->base = base;
      all->pages = static_cast<std::uint32_t>(pages);
      all->region = static_cast<std::uint32_t>(n);
      h.region_count.store(n + 1, std::memory_order_release);
      h.reserved.fetch_add(bytes, std::memory_order_relaxed);
      h.next_region = std::min(kLastRegion, bytes * 2);
      file_free(h, all);
      return true;
    }
    if (bytes / 2 < least) break;
  }
  h.next_region = kFirstRegion;
  return false;
}

// The first page of the run, counted from its start, from which `pages` pages hold as many of its
// resident pages as the first stretch of them allows.
std::size_t warm_offset(const Region& r, const Span* s, std::size_t pages) {
  const std::size_t first = index_in(r, s);
  std::size_t p = 0;
  while (p < s->pages && !is_warm(r, first + p)) ++p;
  return std::min<std::size_t>(p == s->pages ? 0 : p, s->pages - pages);
}

// A new free run of `pages` pages at `at` of region `r`, filed.
void file_piece(Heap& h, Region& r, std::size_t at, std::size_t pages) {
  Span* piece = ::new (&r.spans[at]) Span;
  piece->base = r.base + at * kPage;
  piece->pages = static_cast<std::uint32_t>(pages);
  piece->region = static_cast<std::uint32_t>(&r - h.regions.data());
  piece->resident = static_cast<std::uint32_t>(count_warm(r, at, pages));
  file_free(h, piece);
}

// A run of exactly `pages` pages; nullptr when no address space is left. Resident pages cost no
// page faults, so the shortest run that may hold some is cut first, where they lie; else the
// shortest of all. Its warm bits say which of its pages may be resident.
Span* take_pages(Heap& h, std::size_t pages) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Span* best = nullptr;
    if (pages <= kExact) {
      for (std::size_t len = pages; len <= kExact && best == nullptr; ++len)
        if ((h.exact_filled[len / 64] >> (len % 64) & 1) != 0 && h.exact[len]->resident != 0) best = h.exact[len];
    }
    if (best == nullptr) {
      for (Span* s = h.large; s != nullptr; s = s->next)
        if (s->pages >= pages && s->resident != 0 && (best == nullptr || s->pages < best->pages)) best = s;
    }
    if (best == nullptr && pages <= kExact) {
      for (std::size_t w = pages / 64; w < h.exact_filled.size() && best == nullptr; ++w) {
        std::uint64_t word = h.exact_filled[w];
        if (w == pages / 64) word &= ~std::uint64_t{0} << (pages % 64);
        if (word != 0) best = h.exact[w * 64 + static_cast<std::size_t>(std::countr_zero(word))];
      }
    }
    if (best == nullptr) {
      for (Span* s = h.large; s != nullptr; s = s->next)
        if (s->pages >= pages && (best == nullptr || s->pages < best->pages)) best = s;
    }
    if (best != nullptr) {
      unfile(h, best);
      Region& r = h.regions[best->region];
      const std::size_t first = index_in(r, best), total = best->pages;
      const std::size_t at = best->resident != 0 ? warm_offset(r, best, pages) : 0;
      if (at + pages < total) file_piece(h, r, first + at + pages, total - at - pages);
      Span* taken = best;
      if (at > 0) {
        best->pages = static_cast<std::uint32_t>(at);
        best->resident = static_cast<std::uint32_t>(count_warm(r, first, at));
        file_free(h, best);
        taken = ::new (&r.spans[first + at]) Span;
        taken->base = r.base + (first + at) * kPage;
        taken->region = best->region;
      }
      taken->pages = static_cast<std::uint32_t>(pages);
      taken->resident = 0;
      mark_ends(h, taken);
      return taken;
    }
    if (!add_region(h, pages)) return nullptr;
  }
  return nullptr;
}

// ---- slabs (under their class's stripe) -----------------------------------------------------

std::uint64_t all_pages(const Span* s) { return low_bits(s->pages); }

void unlist(Class& c, Span* s) {
  (s->prev != nullptr ? s->prev->next : c.head) = s->next;
  (s->next != nullptr ? s->next->prev : c.tail) = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
  c.freed -= s->freed;
}

void list_first(Class& c, Span* s) {
  s->prev = nullptr;
  s->next = c.head;
  (c.head != nullptr ? c.head->prev : c.tail) = s;
  c.head = s;
  s->listed = true;
  c.freed += s->freed;
}

void list_last(Class& c, Span* s) {
  s->next = nullptr;
  s->prev = c.tail;
  (c.tail != nullptr ? c.tail->next : c.head) = s;
  c.tail = s;
  s->listed = true;
  c.freed += s->freed;
}

// The list of slabs being emptied has no tail of its own.
void add_emptying(Class& c, Span* s) {
  s->prev = nullptr;
  s->next = c.emptying;
  if (c.emptying != nullptr) c.emptying->prev = s;
  c.emptying = s;
}

void remove_emptying(Class& c, Span* s) {
  (s->prev != nullptr ? s->prev->next : c.emptying) = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

bool block_free(const Span* s, std::size_t i) { return i >= s->bump || (s->bits[i / 64] >> (i % 64) & 1) != 0; }

// Whether blocks [from, to) of the slab are all free.
bool all_free(const Span* s, std::size_t from, std::size_t to) {
  to = std::min<std::size_t>(to, s->bump);  // never handed out: free
  for (std::size_t i = from; i < to;) {
    const std::size_t w = i / 64, b = i % 64;
    const std::size_t n = std::min<std::size_t>(64 - b, to - i);
    const std::uint64_t want = low_bits(n) << b;
    if ((s->bits[w] & want) != want) return false;
    i += n;
  }
  return true;
}

// The slab's pages no live block touches.
std::uint64_t untouched_pages(const Span* s) {
  const std::size_t size = class_size(s->cls);
  std::uint64_t m = 0;
  for (std::size_t p = 0; p < s->pages; ++p) {
    const std::size_t first = p * kPage / size;
    const std::size_t last = ((p + 1) * kPage - 1) / size;  // may lie past the capacity: never live
    if (all_free(s, first, last + 1)) m |= std::uint64_t{1} << p;
  }
  return m;
}

// A slab's pages that go back while it lives are known again once a block on them is handed out.
void touch(Heap& h, Span* s, std::size_t offset, std::size_t size) {
  const std::size_t first = offset / kPage, last = (offset + size - 1) / kPage;
  const std::uint64_t span = low_bits(last - first + 1) << first;
  const std::uint64_t hit = s->released & span;
  if (hit == 0) return;
  s->released &= ~hit;
  counts_of(h, s->cls).released_bytes.fetch_sub(static_cast<std::size_t>(std::popcount(hit)) * kPage,
                                                std::memory_order_relaxed);
}

// Under the stripe's lock and pages_mu: an empty slab's run goes back to the free runs, its pages
// warm where they were not given back.
void drop_slab(Heap& h, Span* s) {
  SlabCounts& counts = counts_of(h, s->cls);
  counts.slab_bytes.fetch_sub(s->pages * kPage, std::memory_order_relaxed);
  counts.released_bytes.fetch_sub(static_cast<std::size_t>(std::popcount(s->released)) * kPage, std::memory_order_relaxed);
  Region& r = h.regions[s->region];
  const std::size_t first = index_in(r, s);
  for (std::size_t p = 0; p < s->pages; ++p) mark_warm(r, first + p, 1, (s->released >> p & 1) == 0);
  s->released = 0;
  s->listed = s->releasing = s->freed_since = false;
  s->emptying = 0;
  give_pages(h, s);
}

// Under the stripe's lock: a new slab of the class, its run taken under pages_mu; nullptr when no
// address space is left.
Span* new_slab(Heap& h, std::size_t cls) {
  const std::size_t pages = slab_pages(cls);
  const std::size_t size = class_size(cls);
  Span* s;
  std::uint64_t warm;
  {
    std::lock_guard space(h.pages_mu);
    s = take_pages(h, pages);
    if (s == nullptr) return nullptr;
    s->kind = Kind::Slab;
    Region& r = h.regions[s->region];
    const auto first = static_cast<std::uint32_t>(index_in(r, s));
    for (std::uint32_t i = 1; i + 1 < pages; ++i) r.heads[first + i] = first;
    s->bits = r.bits + std::size_t{first} * kBitWordsPerPage;
    warm = warm_mask(r, first, pages);
    mark_warm(r, first, pages, false);  // the slab's own `released` keeps it from here on
  }
  s->cls = static_cast<std::uint16_t>(cls);
  s->capacity = static_cast<std::uint32_t>(pages * kPage / size);
  s->bump = s->live = s->freed = s->hint = s->scan = s->emptying = 0;
  s->releasing = s->freed_since = false;
  // Pages of a run that went back are not resident: known so, they are not given back again.
  s->released = all_pages(s) & ~warm;
  std::memset(s->bits, 0, (s->capacity + 63) / 64 * sizeof(std::uint64_t));
  poison(s->base, pages * kPage);  // what a big block left addressable there too
  SlabCounts& counts = counts_of(h, cls);
  counts.slab_bytes.fetch_add(pages * kPage, std::memory_order_relaxed);
  counts.released_bytes.fetch_add(static_cast<std::size_t>(std::popcount(s->released)) * kPage, std::memory_order_relaxed);
  return s;
}

// Under the stripe's lock: the resident bytes of the slab's pages, counting only those up to where
// blocks were ever handed out (what lies past it is being filled). Pages a release gave back are
// known; those it would give back still count (a pass releases first).
std::size_t resident_bytes(const Span* s) {
  const std::size_t size = class_size(s->cls);
  const std::size_t frontier = std::min<std::size_t>(s->pages, whole_pages(std::size_t{s->bump} * size));
  return (frontier - static_cast<std::size_t>(std::popcount(s->released & low_bits(frontier)))) * kPage;
}

// ---- blocks bigger than a region, and those the system would not give pages for -------------

// A big block the heap has no pages for comes from the allocator instead, placed off a page
// boundary so that deallocate() tells the two apart, with the allocator's own pointer kept just
// before it.
constexpr std::size_t kFallbackLead = 32;

void* big_fallback(std::size_t bytes) {
  auto* raw = static_cast<std::byte*>(::operator new(bytes + kFallbackLead));
  std::byte* block = raw + kFallbackLead / 2;
  if (page_aligned(block)) block = raw + kFallbackLead;
  std::memcpy(block - sizeof raw, &raw, sizeof raw);
  return block;
}

// A block past a region's size takes whole pages of the system's size, which is also what its
// mapping is set aside and found again by.
std::size_t huge_bytes(std::size_t bytes) {
  const std::size_t page = std::max(system_page(), kPage);
  return (bytes + page - 1) / page * page;
}

void note_freed(Heap& h, std::size_t bytes) noexcept;

Block allocate_big(std::size_t bytes) {
  Heap& h = heap();
  const std::size_t pages = whole_pages(bytes);
  if (pages * kPage > kLastRegion) {
    const std::size_t own = huge_bytes(bytes);
    void* p = nullptr;
    {
      std::lock_guard lock(h.pages_mu);
      for (Huge** at = &h.huge_aside; *at != nullptr; at = &(*at)->next) {
        if ((*at)->bytes != own) continue;
        p = *at;
        *at = (*at)->next;
        h.free_resident.fetch_sub(own, std::memory_order_relaxed);
        break;
      }
    }
    if (p == nullptr) {
      p = ::mmap(nullptr, own, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return Block{big_fallback(bytes), false};
    }
    unpoison(p, bytes);
    h.page_bytes.fetch_add(own, std::memory_order_relaxed);
    return Block{p, true};
  }
  Span* s;
  {
    std::lock_guard lock(h.pages_mu);
    s = take_pages(h, pages);
    if (s != nullptr) {
      s->kind = Kind::Big;
      Region& r = h.regions[s->region];
      mark_warm(r, index_in(r, s), pages, false);  // in use: what the bits tell is of free pages only
      h.page_bytes.fetch_add(pages * kPage, std::memory_order_relaxed);
    }
  }
  if (s == nullptr) return Block{big_fallback(bytes), false};
  unpoison(s->base, bytes);
  return Block{s->base, true};
}

void deallocate_big(void* block, std::size_t bytes) {
  Heap& h = heap();
  if (Region* r = region_of(h, block)) {
    std::size_t freed;
    {
      std::lock_guard lock(h.pages_mu);
      Span* s = span_at(*r, block);
      freed = s->pages * kPage;
      poison(s->base, freed);
      h.page_bytes.fetch_sub(freed, std::memory_order_relaxed);
      mark_warm(*r, index_in(*r, s), s->pages, true);
      give_pages(h, s);
    }
    note_freed(h, freed);
    return;
  }
  if (page_aligned(block)) {
    // Its own mapping: waits for the release, which unmaps it off this thread.
    const std::size_t own = huge_bytes(bytes);
    poison(block, own);
    h.page_bytes.fetch_sub(own, std::memory_order_relaxed);
    {
      std::lock_guard lock(h.pages_mu);
      auto* node = static_cast<Huge*>(block);
      unpoison(node, sizeof(Huge));
      node->next = h.huge_aside;
      node->bytes = own;
      h.huge_aside = node;
      h.free_resident.fetch_add(own, std::memory_order_relaxed);
    }
    note_freed(h, own);
    return;
  }
  std::byte* raw;
  std::memcpy(&raw, static_cast<std::byte*>(block) - sizeof raw, sizeof raw);
  ::operator delete(raw);
}

// ---- the release ----------------------------------------------------------------------------

constexpr int kMostPasses = 16;  // per class or list, however busy the heap meanwhile

std::atomic<void (*)()> g_release_midway{nullptr};

void midway() {
  if (auto f = g_release_midway.load(std::memory_order_acquire)) f();
}

// Gives back the pages of the class's slabs with room that no live block touches, a batch at a
// time: each slab of a batch is off its class's list while its pages go, so no block on them is
// handed out. Raises `left` to More when its last pass took a whole batch (the slabs past its bound
// wait for the release's next run), and to Later when the class was too busy to look at slabs
// freed into since the last look (they wait for a release once it is quieter).
std::size_t release_sparse(Heap& h, std::size_t cls, memory_release::Left& left) {
  using memory_release::Left;
  Class& c = h.classes[cls];
  std::mutex& mu = stripe_of(h, cls);
  std::size_t released = 0;
  bool full = false;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    std::array<std::pair<Span*, std::uint64_t>, kBatch> batch;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      // A class that hands out about as many blocks as it has free between two releases takes
      // its free blocks again soon: their pages stay, rather than go back and fault in again. Those
      // freed since the last look are owed one all the same, after the usual delay: by then the
      // class has handed out nothing more (a fill that ended, then a clear) or is still busy, and
      // asks for another.
      const std::size_t handed = pass == 0 ? std::exchange(c.handed, 0) : 0;
      if (pass == 0 && c.freed <= 2 * handed) {
        if (handed != 0 && c.freed_since) left = std::max(left, Left::Later);
        break;
      }
      Span* s = c.head;
      for (; s != nullptr && n < kBatch;) {
        Span* next = s->next;
        if (s->freed_since) {
          s->freed_since = false;
          const std::uint64_t pages = untouched_pages(s) & ~s->released;
          if (pages != 0) {
            unlist(c, s);
            s->releasing = true;
            h.out_slabs[n] = s;
            batch[n++] = {s, pages};
          }
        }
        s = next;
      }
      // Every slab was looked at unless the batch filled first; a free from here on marks it again.
      c.freed_since = s != nullptr;
      h.out_slab_count = n;
    }
    full = n == kBatch;
    if (n == 0) break;
    midway();
    for (std::size_t i = 0; i < n; ++i) {
      const auto [s, pages] = batch[i];
      for (std::uint64_t m = pages; m != 0;) {
        const int first = std::countr_zero(m);
        const int run = std::countr_one(m >> first);
        give_back(s->base + static_cast<std::size_t>(first) * kPage, static_cast<std::size_t>(run) * kPage);
        m &= ~(low_bits(static_cast<std::size_t>(run)) << first);
      }
      released += static_cast<std::size_t>(std::popcount(pages)) * kPage;
    }
    std::lock_guard lock(mu);
    h.out_slab_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [s, pages] = batch[i];
      s->releasing = false;
      s->released |= pages;
      counts_of(h, cls).released_bytes.fetch_add(static_cast<std::size_t>(std::popcount(pages)) * kPage,
                                                 std::memory_order_relaxed);
      if (s->live == 0 && c.head != nullptr) {
        std::lock_guard space(h.pages_mu);
        drop_slab(h, s);
      } else {
        // Last: blocks come from fuller slabs first, and this one's pages stay given back longer.
        list_last(c, s);
      }
    }
  }
  if (full) left = Left::More;
  return released;
}

// The description of a run's inner pages (descriptor, head, bitmap) is read by nothing while the
// run is free, and written afresh when a slab or a cut is made there: the pages wholly inside it go
// back with the run's own, else a heap whose entries once spread over its address space would
// keep some 3 % of it resident in descriptions.
void give_back_description(Heap& h, const Span* s) {
  if (s->pages < 3) return;
  const Region& r = h.regions[s->region];
  const std::size_t first = index_in(r, s) + 1, inner = s->pages - 2;
  give_back(reinterpret_cast<std::byte*>(r.spans + first), inner * sizeof(Span));
  give_back(reinterpret_cast<std::byte*>(r.heads + first), inner * sizeof(std::uint32_t));
  give_back(reinterpret_cast<std::byte*>(r.bits + first * kBitWordsPerPage), inner * kBitWordsPerPage * sizeof(std::uint64_t));
}

// Gives back the warm pages of a free run taken off the lists, stretch by stretch.
std::size_t give_back_warm(Heap& h, const Span* s) {
  const Region& r = h.regions[s->region];
  const std::size_t first = index_in(r, s);
  std::size_t given = 0;
  for (std::size_t p = 0; p < s->pages;) {
    if (!is_warm(r, first + p)) {
      ++p;
      continue;
    }
    std::size_t end = p + 1;
    while (end < s->pages && is_warm(r, first + end)) ++end;
    give_back(s->base + p * kPage, (end - p) * kPage);
    given += (end - p) * kPage;
    p = end;
  }
  return given;
}

// Gives back the pages of free runs that may be resident, a batch at a time, each run off the
// lists (so neither taken nor joined) while its pages go. Raises `left` to More when its last pass
// took a whole batch: the runs past its bound wait for the release's next run.
std::size_t release_runs(Heap& h, memory_release::Left& left) {
  std::size_t released = 0;
  bool full = false;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    std::array<Span*, kBatch> batch;
    std::size_t n = 0;
    {
      std::lock_guard lock(h.pages_mu);
      auto take = [&](Span* s) {
        unfile(h, s);
        s->kind = Kind::Releasing;
        h.out_runs[n] = s;
        batch[n++] = s;
      };
      for (std::size_t len = 1; len <= kExact && n < kBatch; ++len)
        while (n < kBatch && h.exact[len] != nullptr && h.exact[len]->resident != 0) take(h.exact[len]);
      for (Span* s = h.large; s != nullptr && n < kBatch;) {
        Span* next = s->next;
        if (s->resident != 0) take(s);
        s = next;
      }
      h.out_run_count = n;
    }
    full = n == kBatch;
    if (n == 0) break;
    midway();
    for (std::size_t i = 0; i < n; ++i) {
      released += give_back_warm(h, batch[i]);
      give_back_description(h, batch[i]);
    }
    std::lock_guard lock(h.pages_mu);
    h.out_run_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Region& r = h.regions[batch[i]->region];
      mark_warm(r, index_in(r, batch[i]), batch[i]->pages, false);
      give_pages(h, batch[i]);
    }
  }
  if (full) left = memory_release::Left::More;
  for (;;) {
    Huge* huge;
    std::size_t bytes;
    {
      std::lock_guard lock(h.pages_mu);
      huge = h.huge_aside;
      if (huge == nullptr) break;
      bytes = huge->bytes;
      h.huge_aside = huge->next;
      h.out_huge = huge;
      h.out_huge_bytes = bytes;
    }
    // The pages go with no lock held, which is what takes time; the mapping, then empty, goes
    // under the lock, so that a fork never leaves a child a record of one already unmapped.
    unpoison(huge, bytes);
    ::madvise(huge, bytes, MADV_DONTNEED);
    midway();
    std::lock_guard lock(h.pages_mu);
    ::munmap(huge, bytes);
    h.out_huge = nullptr;
    h.free_resident.fetch_sub(bytes, std::memory_order_relaxed);
    released += bytes;
  }
  return released;
}

// One run of the release, on the calling thread: gives the bytes it gave back, and sets `left` to
// what it leaves (see memory_release::Left): More when it stopped at its bound with more to give
// back, Later when a busy class kept pages freed since the last look.
std::size_t release_some(Heap& h, memory_release::Left& left) noexcept {
  std::lock_guard whole(h.release_mu);
  std::size_t released = 0;
  for (std::size_t cls = 0; cls < kClasses; ++cls) released += release_sparse(h, cls, left);
  return released + release_runs(h, left);
}

// ---- the release that follows frees ---------------------------------------------------------

// Whatever is freed, on any thread, is given back by a release on the process's release thread
// about a second later (at once past memory_release::kReleaseEvery): a burst of frees costs one
// release, what is freed while one runs starts the next, and a heap that frees nothing more starts
// none. A release that stops at its bound (frees that left thousands of runs between live blocks)
// says so, and the thread runs it again after a rest until nothing is left; one that found a class
// too busy to give back what was freed into it has the thread look again after the usual delay.
void note_freed(Heap&, std::size_t bytes) noexcept { memory_release::note(bytes); }

memory_release::Left release_after_frees() noexcept {
  using memory_release::Left;
  if (g_releases_held.load(std::memory_order_acquire)) return Left::Nothing;
  Left left = Left::Nothing;
  release_some(heap(), left);
  if (!g_trim_owed.load(std::memory_order_acquire)) return left;
  // Set first, so that releases() never finds the trim neither owed nor counted.
  g_trimming.store(true, std::memory_order_seq_cst);
  if (g_trim_owed.exchange(false, std::memory_order_seq_cst)) {
    if (auto f = g_trim_midway.load(std::memory_order_acquire)) f();
#if defined(__GLIBC__)
    // Free chunks inside every arena; the top of the main heap, which the host program grows and
    // shrinks as it goes, is left as it is (a pad past any heap's size).
    ::malloc_trim(SIZE_MAX / 2);
    g_trims.fetch_add(1, std::memory_order_seq_cst);
#endif
  }
  g_trimming.store(false, std::memory_order_seq_cst);
  return left;
}

// In a forked child, with every lock taken by this same thread before the fork: what a release or
// an Emptying of the parent had off the lists is filed back (its pages may still be resident), and
// the child's own frees start releases of its own.
void in_child_after_fork() {
  Heap& h = heap();
  for (std::size_t i = 0; i < h.out_run_count; ++i) {
    Span* s = h.out_runs[i];
    Region& r = h.regions[s->region];
    mark_warm(r, index_in(r, s), s->pages, true);
    give_pages(h, s);
  }
  h.out_run_count = 0;
  // Its pages were going back; it is still mapped, since the parent unmaps it under pages_mu.
  if (Huge* huge = std::exchange(h.out_huge, nullptr)) {
    ::munmap(huge, h.out_huge_bytes);
    h.free_resident.fetch_sub(h.out_huge_bytes, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < h.out_slab_count; ++i) {
    Span* s = h.out_slabs[i];
    s->releasing = false;
    list_last(h.classes[s->cls], s);
  }
  h.out_slab_count = 0;
  for (std::size_t cls = kSizes; cls < kClasses; ++cls) {
    Class& c = h.classes[cls];
    while (Span* s = c.emptying) {
      remove_emptying(c, s);
      s->emptying = 0;
      if (s->live == 0) {
        drop_slab(h, s);
      } else {
        list_last(c, s);
      }
    }
  }
  unlock_all(h);
  // A release of the parent's may have held this one at the fork; no thread of the child does.
  ::new (&h.release_mu) std::mutex;
  // A trim it was taking is the child's to take again.
  if (g_trimming.exchange(false, std::memory_order_relaxed)) g_trim_owed.store(true, std::memory_order_relaxed);
}

// ---- small blocks ---------------------------------------------------------------------------

Block allocate_small(std::size_t bytes, std::size_t cls) {
  Heap& h = heap();
  const std::size_t size = class_size(cls);
  Class& c = h.classes[cls];
  std::lock_guard lock(stripe_of(h, cls));
  Span* s = c.head;
  if (s == nullptr) {
    s = new_slab(h, cls);
    if (s == nullptr) {
      return Block{::operator new(bytes), false};
    }
    list_first(c, s);
  }
  std::size_t index;
  if (s->freed != 0) {
    std::size_t w = s->hint;
    while (s->bits[w] == 0) ++w;
    s->hint = static_cast<std::uint32_t>(w);
    index = w * 64 + static_cast<std::size_t>(std::countr_zero(s->bits[w]));
    s->bits[w] &= s->bits[w] - 1;
    --s->freed;
    --c.freed;
  } else {
    index = s->bump++;
  }
  ++s->live;
  ++c.handed;
  if (s->freed == 0 && s->bump == s->capacity) unlist(c, s);
  if (s->released != 0) touch(h, s, index * size, size);
  counts_of(h, cls).block_bytes.fetch_add(size, std::memory_order_relaxed);
  std::byte* p = s->base + index * size;
  unpoison(p, bytes);
  return Block{p, true};
}

// A free right after the block was handed out, its stripe's lock held: gives the block back.
void free_small(Heap& h, Span* s, std::size_t index, std::size_t size) {
  Class& c = h.classes[s->cls];
  s->bits[index / 64] |= std::uint64_t{1} << (index % 64);
  s->hint = std::min(s->hint, static_cast<std::uint32_t>(index / 64));
  ++s->freed;
  if (s->listed) ++c.freed;
  --s->live;
  s->freed_since = true;
  c.freed_since = true;
  counts_of(h, s->cls).block_bytes.fetch_sub(size, std::memory_order_relaxed);
}

}  // namespace

Block allocate(std::size_t bytes) {
  return in_slab(bytes) ? allocate_small(bytes, class_of(bytes, false)) : allocate_big(bytes);
}

std::size_t taken_by(std::size_t bytes) {
  return in_slab(bytes) ? class_size(class_of(bytes, false)) : whole_pages(bytes) * kPage;
}

Block allocate_entry(std::size_t bytes) {
  return in_slab(bytes) ? allocate_small(bytes, class_of(bytes, true)) : allocate_big(bytes);
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!in_slab(bytes)) {
    deallocate_big(block, bytes);
    return;
  }
  Heap& h = heap();
  Region* r = region_of(h, block);
  if (r == nullptr) {
    ::operator delete(block);
    return;
  }
  Span* s = span_at(*r, block);
  // The block is live, so its slab stays one of its class meanwhile.
  const std::size_t cls = s->cls;
  const std::size_t size = class_size(cls);
  Class& c = h.classes[cls];
  {
    std::lock_guard lock(stripe_of(h, cls));
    const std::size_t index = static_cast<std::size_t>(static_cast<std::byte*>(block) - s->base) / size;
    poison(block, size);
    free_small(h, s, index, size);
    if (s->releasing) {
      // The release files it back.
    } else if (s->emptying != 0) {
      if (s->live == 0) {
        remove_emptying(c, s);
        std::lock_guard space(h.pages_mu);
        drop_slab(h, s);
      }
    } else {
      const bool only_one_with_room = s->listed && c.head == s && s->next == nullptr;
      if (s->live == 0 && !only_one_with_room) {
        // Empty, and not the class's only slab with room: its pages serve any class or big block.
        if (s->listed) unlist(c, s);
        std::lock_guard space(h.pages_mu);
        drop_slab(h, s);
      } else if (!s->listed) {
        list_first(c, s);
      }
    }
  }
  note_freed(h, size);
}

std::size_t release_unused() noexcept {
  Heap& h = heap();
  memory_release::Left left = memory_release::Left::Nothing;
  const std::size_t released = release_some(h, left);
  // What lies past its bound, or what a busy class kept, goes back on the release thread, as after
  // frees.
  if (left != memory_release::Left::Nothing) note_freed(h, 0);
  return released;
}

void note_emptied() noexcept {
  g_trim_owed.store(true, std::memory_order_release);
  note_freed(heap(), 0);
}

Releases releases() {
  const ReleaseThread& r = memory_release::thread();
  const ReleaseThread::Counts c = r.counts();
  // Owed, then being taken: a trim read as neither is counted already.
  const bool owed = g_trim_owed.load(std::memory_order_seq_cst) || g_trimming.load(std::memory_order_seq_cst);
  return {c.releases, c.started, r.running(), g_trims.load(std::memory_order_seq_cst), owed};
}

void hold_releases(bool held) noexcept {
  Heap& h = heap();
  g_releases_held.store(held, std::memory_order_release);
  if (held) {
    std::lock_guard wait_out(h.release_mu);
  }
}

void set_release_midway(void (*f)()) noexcept { g_release_midway.store(f, std::memory_order_release); }

void set_trim_midway(void (*f)()) noexcept { g_trim_midway.store(f, std::memory_order_release); }

std::size_t description_resident_bytes() {
  Heap& h = heap();
  const std::size_t page = system_page();
  std::size_t resident = 0;
  std::vector<unsigned char> in;
  for (std::size_t i = 0, n = h.region_count.load(std::memory_order_acquire); i < n; ++i) {
    const Region& r = h.regions[i];
    auto* from = reinterpret_cast<std::byte*>(r.bits);
    auto* to = reinterpret_cast<std::byte*>(r.spans + r.pages);
    const std::size_t pages = static_cast<std::size_t>(to - from + static_cast<std::ptrdiff_t>(page) - 1) / page;
    in.assign(pages, 0);
    if (::mincore(from, pages * page, in.data()) != 0) continue;
    for (unsigned char b : in) resident += (b & 1) != 0 ? page : 0;
  }
  return resident;
}

Usage usage() {
  Heap& h = heap();
  Usage u;
  u.reserved_bytes = h.reserved.load(std::memory_order_relaxed);
  u.page_bytes = h.page_bytes.load(std::memory_order_relaxed);
  u.free_resident_bytes = h.free_resident.load(std::memory_order_relaxed);
  u.free_released_bytes = h.free_released.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < 2; ++k) {
    const SlabCounts& c = h.slabs[k];
    const std::size_t slab = c.slab_bytes.load(std::memory_order_relaxed);
    const std::size_t block = c.block_bytes.load(std::memory_order_relaxed);
    const std::size_t released = c.released_bytes.load(std::memory_order_relaxed);
    u.slab_bytes += slab;
    u.block_bytes += block;
    u.released_bytes += released;
    if (k == 1) {
      u.entry_slab_bytes = slab;
      u.entry_block_bytes = block;
      u.entry_released_bytes = released;
    }
  }
  return u;
}

std::size_t entry_slack() {
  const SlabCounts& c = heap().slabs[1];
  const std::size_t slab = c.slab_bytes.load(std::memory_order_relaxed);
  const std::size_t released = c.released_bytes.load(std::memory_order_relaxed);
  const std::size_t block = c.block_bytes.load(std::memory_order_relaxed);
  const std::size_t resident = slab - std::min(slab, released);
  return resident - std::min(resident, block);
}

// ---- emptying slabs of entries ----------------------------------------------------------------

Emptying::Emptying(std::size_t target) {
  Heap& h = heap();
  {
    std::lock_guard space(h.pages_mu);
    if (++h.next_emptying == 0) ++h.next_emptying;
    id_ = h.next_emptying;
  }
  struct Candidate {
    Span* s;
    std::uint32_t cls;
    std::uint32_t live, room;
    std::size_t slack;
    double occupancy;
  };
  std::vector<Candidate> candidates;
  std::array<std::size_t, kSizes> room{};  // free blocks of each class's slabs with room
  std::size_t slack = 0;
  for (std::size_t cls = kSizes; cls < kClasses; ++cls) {
    const std::size_t size = class_size(cls);
    std::lock_guard lock(stripe_of(h, cls));
    for (Span* s = h.classes[cls].head; s != nullptr; s = s->next) {
      const std::size_t resident = resident_bytes(s);
      const std::size_t live = std::size_t{s->live} * size;
      const std::size_t waste = resident > live ? resident - live : 0;
      slack += waste;
      room[cls - kSizes] += s->capacity - s->live;
      if (s->live != 0 && waste >= kPage)
        candidates.push_back({s, static_cast<std::uint32_t>(cls), s->live, s->capacity - s->live, waste,
                              static_cast<double>(live) / static_cast<double>(std::max(resident, kPage))});
    }
  }
  if (slack <= target) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.occupancy < b.occupancy; });
  std::array<std::size_t, kSizes> moving{}, taken{};  // per class: blocks to move, room of chosen slabs
  std::vector<Candidate> chosen;
  for (const Candidate& c : candidates) {
    const std::size_t k = c.cls - kSizes;
    // The blocks of every chosen slab of the class must fit into the room of those not chosen.
    if (room[k] - taken[k] - c.room < moving[k] + c.live) continue;
    moving[k] += c.live;
    taken[k] += c.room;
    chosen.push_back(c);
    slack -= std::min(slack, c.slack);
    if (slack <= target) break;
  }
  for (const Candidate& c : chosen) {
    Class& cl = h.classes[c.cls];
    std::lock_guard lock(stripe_of(h, c.cls));
    std::lock_guard space(h.pages_mu);
    // Still a slab of the class with room, as found (it may have gone and come back meanwhile:
    // emptying it is as good then).
    Span* s = c.s;
    if (s->kind != Kind::Slab || s->cls != c.cls || !s->listed || s->releasing || s->live == 0) continue;
    unlist(cl, s);
    s->emptying = id_;
    s->scan = 0;
    add_emptying(cl, s);
    ++slabs_;
    live_bytes_ += std::size_t{s->live} * class_size(c.cls);
  }
}

std::size_t Emptying::next(std::size_t most, Visit visit, void* context) {
  if (slabs_ == 0) return 0;
  Heap& h = heap();
  std::size_t n = 0;
  for (std::size_t cls = kSizes; cls < kClasses && n < most; ++cls) {
    const std::size_t size = class_size(cls);
    std::lock_guard lock(stripe_of(h, cls));
    for (Span* s = h.classes[cls].emptying; s != nullptr && n < most; s = s->next) {
      if (s->emptying != id_) continue;
      while (s->scan < s->bump && n < most) {
        const std::size_t i = s->scan++;
        if (block_free(s, i)) continue;
        visit(context, s->base + i * size);
        ++n;
      }
    }
  }
  return n;
}

Emptying::~Emptying() {
  if (slabs_ == 0) return;
  Heap& h = heap();
  for (std::size_t cls = kSizes; cls < kClasses; ++cls) {
    Class& c = h.classes[cls];
    std::lock_guard lock(stripe_of(h, cls));
    for (Span* s = c.emptying; s != nullptr;) {
      Span* next = s->next;
      if (s->emptying == id_) {
        remove_emptying(c, s);
        s->emptying = 0;
        // Blocks no one moved (an entry a reader holds, one being built): the slab takes blocks
        // again, after fuller ones.
        list_last(c, s);
      }
      s = next;
    }
  }
}

}  // namespace quorvane::server::entry_heap
