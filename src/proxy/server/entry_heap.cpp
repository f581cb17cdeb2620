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
#include <memory>
#include <mutex>
#include <utility>

#include "common/heap_trim.h"
#include "common/runtime/runtime.h"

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

// Both sides of the heap decide with this one test: a block handed out from a slab and freed as
// one with pages of its own (or the reverse) would corrupt both.
constexpr bool in_slab(std::size_t bytes) { return bytes < kOwnPagesFrom; }

static_assert(class_size(class_of(1)) == 16 && class_size(class_of(1024)) == 1024);
static_assert(class_size(class_of(1025)) == 1088 && class_size(class_of(2048)) == 2048);
static_assert(class_size(class_of(kOwnPagesFrom - 1)) == kOwnPagesFrom && class_of(kOwnPagesFrom - 1) == kClasses - 1);
static_assert(!in_slab(kOwnPagesFrom) && in_slab(kOwnPagesFrom - 1));

// ---- pages, runs of them, and the regions they come from -------------------------------------
//
// Slabs and big blocks alike are runs of pages carved from regions of reserved address space; a
// freed run joins its free neighbours, so pages a slab of one size let go serve a slab of another
// or a big block. Each run is described apart from its pages (in the region's own table), and a
// slab's free blocks are a bitmap there too: no free block holds anything, so the pages of a
// sparse slab that no live block touches can go back to the system while the slab lives on.

constexpr std::size_t kPage = 4096;
constexpr std::size_t kBitWordsPerPage = kPage / 16 / 64;  // a slab's bitmap: one bit per block, 16 bytes the least
constexpr std::size_t kFirstRegion = std::size_t{16} << 20;  // small to start: an engine under `ulimit -v` runs
constexpr std::size_t kLastRegion = std::size_t{256} << 20;
constexpr std::size_t kMaxRegions = 4096;
constexpr std::size_t kExact = 128;  // free runs up to this many pages are filed by length
constexpr std::size_t kMostSlabPages = 64;
// Past this many bytes of freed pages still resident, the heap asks for a trim.
constexpr std::size_t kDirtyMost = std::size_t{16} << 20;

constexpr std::size_t slab_pages(std::size_t cls) { return class_size(cls) <= 4096 ? 16 : kMostSlabPages; }
static_assert(slab_pages(kClasses - 1) * kPage / class_size(kClasses - 1) >= 4);

enum class Kind : std::uint8_t { Free, Slab, Big, Releasing };

struct Span {
  Span* prev = nullptr;
  Span* next = nullptr;  // on its class's list of slabs with room, or on a list of free runs
  std::byte* base = nullptr;
  std::uint64_t* bits = nullptr;  // a slab's freed blocks
  std::uint64_t released = 0;     // a slab's pages known not resident (bit i: page i)
  std::uint32_t pages = 0;
  std::uint32_t region = 0;
  Kind kind = Kind::Free;
  bool dirty = false;        // a free run whose pages may be resident
  bool listed = false;       // a slab on its class's list of slabs with room
  bool releasing = false;    // a slab the trim is giving pages of back
  bool freed_since = false;  // a slab a block was freed into since the trim last looked
  std::uint16_t cls = 0;
  std::uint32_t bump = 0;  // blocks from here on were never handed out since the slab was made
  std::uint32_t live = 0, freed = 0, capacity = 0;
  std::uint32_t hint = 0;  // no freed block lies in a bitmap word before this one
};

struct Region {
  std::byte* base = nullptr;
  std::size_t pages = 0;
  Span* spans = nullptr;         // the descriptor of the run starting at each page
  std::uint32_t* heads = nullptr;  // the first page of the run holding a page: every page of a slab,
                                   // the first and last of any other run
  std::uint64_t* bits = nullptr;   // kBitWordsPerPage words per page, for the slab starting there
};

struct alignas(64) Stripe {
  std::mutex mu;
};

struct Class {
  Span* head = nullptr;  // slabs with a free block, the one blocks come from first
  Span* tail = nullptr;
  std::size_t freed = 0;   // blocks freed in its slabs
  std::size_t handed = 0;  // blocks handed out since the last release
};

// Class locks are striped: the fork handlers hold every lock at once, and a deadlock detector
// (ThreadSanitizer's tracks 64) must be able to follow them.
constexpr std::size_t kStripes = 32;

// A block bigger than a region gets a mapping of its own; freed, it waits for the trim.
struct Huge {
  Huge* next;
  std::size_t bytes;
};

struct Heap {
  std::mutex release_mu;  // held through a whole release, and first by the fork handlers
  std::array<Stripe, kStripes> stripes;
  std::array<Class, kClasses> classes;
  std::mutex pages_mu;  // what follows; taken inside a stripe's lock, never the other way round
  std::array<Span*, kExact + 1> exact{};  // free runs by length, those with resident pages first
  std::array<Span*, kExact + 1> exact_tail{};
  std::array<std::uint64_t, (kExact + 64) / 64> exact_filled{};
  Span* large = nullptr;  // longer free runs
  std::size_t next_region = kFirstRegion;
  bool out_of_space = false;  // the system refused even a small region: allocator from then on
  Huge* huge_aside = nullptr;
  std::array<Region, kMaxRegions> regions;
  std::atomic<std::size_t> region_count{0};  // regions[i] is set before the count covers it
  std::atomic<std::size_t> reserved{0}, slab_bytes{0}, block_bytes{0}, page_bytes{0}, empty_bytes{0},
      released_bytes{0}, free_bytes{0};
  std::atomic<bool> trim_asked{false};
  std::atomic<std::size_t> freed_since{0};   // bytes freed since the last release started
  std::atomic<bool> release_queued{false};   // a release job waits or runs on a blocking pool
};

Heap& heap();

void lock_all(Heap& h) {
  h.release_mu.lock();
  for (Stripe& s : h.stripes) s.mu.lock();
  h.pages_mu.lock();
}

void unlock_all(Heap& h) {
  h.pages_mu.unlock();
  for (std::size_t i = kStripes; i-- > 0;) h.stripes[i].mu.unlock();
  h.release_mu.unlock();
}

Heap& heap() {
  // Never destroyed: entries may be freed while the process exits.
  static Heap* const h = [] {
    auto* made = new Heap;
    set_release_before_trim(&release_empty);
    // A release in progress holds release_mu from its taking of runs and slabs to their filing
    // back, so a fork never finds them off every list.
    ::pthread_atfork([] { lock_all(heap()); }, [] { unlock_all(heap()); },
                     [] {
                       // A release job queued belongs to the parent's runtimes.
                       heap().release_queued.store(false, std::memory_order_relaxed);
                       unlock_all(heap());
                     });
    return made;
  }();
  return *h;
}

std::mutex& stripe_of(Heap& h, std::size_t cls) { return h.stripes[cls % kStripes].mu; }

std::size_t system_page() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : kPage;
  }();
  return size;
}

bool page_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % system_page() == 0; }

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

Span* span_at(const Region& r, const void* p) {
  const std::size_t page = static_cast<std::size_t>(static_cast<const std::byte*>(p) - r.base) / kPage;
  return &r.spans[r.heads[page]];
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
  (s->dirty ? h.empty_bytes : h.free_bytes).fetch_add(s->pages * kPage, std::memory_order_relaxed);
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
  } else if (s->dirty) {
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
  (s->dirty ? h.empty_bytes : h.free_bytes).fetch_sub(s->pages * kPage, std::memory_order_relaxed);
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

// A run of `pages` pages freed (its pages resident or not), joined with its free neighbours of
// the same kind.
void give_pages(Heap& h, Span* s, bool dirty) {
  Region& r = h.regions[s->region];
  const std::size_t first = index_in(r, s);
  const std::size_t end = first + s->pages;
  if (end < r.pages) {
    Span* next = &r.spans[end];
    if (next->kind == Kind::Free && next->dirty == dirty) {
      unfile(h, next);
      s->pages += next->pages;
    }
  }
  if (first > 0) {
    Span* prev = &r.spans[r.heads[first - 1]];
    if (prev->kind == Kind::Free && prev->dirty == dirty) {
      unfile(h, prev);
      prev->pages += s->pages;
      s = prev;
    }
  }
  s->dirty = dirty;
  file_free(h, s);
}

bool add_region(Heap& h, std::size_t pages_needed) {
  const std::size_t n = h.region_count.load(std::memory_order_relaxed);
  if (h.out_of_space || n == kMaxRegions) return false;
  // Growing steps; when the system refuses one (an address-space limit), smaller ones down to
  // what is needed.
  std::size_t bytes = h.next_region;
  while (bytes < pages_needed * kPage) bytes *= 2;
  const std::size_t least = std::max(kFirstRegion, std::bit_ceil(pages_needed * kPage));
  for (;; bytes /= 2) {
    const std::size_t pages = bytes / kPage;
    const std::size_t meta = (pages * (kBitWordsPerPage * 8 + sizeof(std::uint32_t) + sizeof(Span)) + kPage - 1) / kPage * kPage;
    if (auto* base = static_cast<std::byte*>(reserve(bytes + meta))) {
      Region& r = h.regions[n];
      r.base = base;
      r.pages = pages;
      r.bits = reinterpret_cast<std::uint64_t*>(base + bytes);
      r.heads = reinterpret_cast<std::uint32_t*>(base + bytes + pages * kBitWordsPerPage * 8);
      r.spans = reinterpret_cast<Span*>(base + bytes + pages * (kBitWordsPerPage * 8 + sizeof(std::uint32_t)));
      Span* all = ::new (&r.spans[0]) Span;
      all->base = base;
      all->pages = static_cast<std::uint32_t>(pages);
      all->region = static_cast<std::uint32_t>(n);
      all->dirty = false;
      h.region_count.store(n + 1, std::memory_order_release);
      h.reserved.fetch_add(bytes, std::memory_order_relaxed);
      h.next_region = std::min(kLastRegion, bytes * 2);
      file_free(h, all);
      return true;
    }
    if (bytes / 2 < least) break;
  }
  h.out_of_space = true;
  return false;
}

// A run of exactly `pages` pages, the shortest free run that holds it cut to length; nullptr when
// no address space is left.
Span* take_pages(Heap& h, std::size_t pages) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Span* best = nullptr;
    if (pages <= kExact) {
      for (std::size_t w = pages / 64; w < h.exact_filled.size() && best == nullptr; ++w) {
        std::uint64_t word = h.exact_filled[w];
        if (w == pages / 64) word &= ~std::uint64_t{0} << (pages % 64);
        if (word != 0) best = h.exact[w * 64 + static_cast<std::size_t>(std::countr_zero(word))];
      }
    }
    if (best == nullptr) {
      for (Span* s = h.large; s != nullptr; s = s->next) {
        if (s->pages < pages) continue;
        if (best == nullptr || s->pages < best->pages || (s->pages == best->pages && s->dirty && !best->dirty)) best = s;
      }
    }
    if (best != nullptr) {
      unfile(h, best);
      if (best->pages > pages) {
        Region& r = h.regions[best->region];
        Span* rest = ::new (&r.spans[index_in(r, best) + pages]) Span;
        rest->base = best->base + pages * kPage;
        rest->pages = static_cast<std::uint32_t>(best->pages - pages);
        rest->region = best->region;
        rest->dirty = best->dirty;
        file_free(h, rest);
        best->pages = static_cast<std::uint32_t>(pages);
      }
      mark_ends(h, best);
      return best;
    }
    if (!add_region(h, pages)) return nullptr;
  }
  return nullptr;
}

void ask_for_trim_when_dirty(Heap& h) {
  if (h.empty_bytes.load(std::memory_order_relaxed) < kDirtyMost) return;
  if (h.trim_asked.exchange(true, std::memory_order_relaxed)) return;
  // Counted toward the next trim, which the cache's next eviction starts off this thread.
  note_freed(kTrimEvery);
}

// ---- slabs (under their class's stripe) -----------------------------------------------------

std::size_t whole_pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage; }


std::uint64_t all_pages(const Span* s) { return s->pages == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << s->pages) - 1; }

void unlist(Class& c, Span* s) {
  (s->prev != nullptr ? s->prev->next : c.head) = s->next;
  (s->next != nullptr ? s->next->prev : c.tail) = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void list_first(Class& c, Span* s) {
  s->prev = nullptr;
  s->next = c.head;
  (c.head != nullptr ? c.head->prev : c.tail) = s;
  c.head = s;
  s->listed = true;
}

void list_last(Class& c, Span* s) {
  s->next = nullptr;
  s->prev = c.tail;
  (c.tail != nullptr ? c.tail->next : c.head) = s;
  c.tail = s;
  s->listed = true;
}

// Whether blocks [from, to) of the slab are all free.
bool all_free(const Span* s, std::size_t from, std::size_t to) {
  to = std::min<std::size_t>(to, s->bump);  // never handed out: free
  for (std::size_t i = from; i < to;) {
    const std::size_t w = i / 64, b = i % 64;
    const std::size_t n = std::min<std::size_t>(64 - b, to - i);
    const std::uint64_t want = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << b;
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
  const std::uint64_t span = (last - first + 1 == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (last - first + 1)) - 1)) << first;
  const std::uint64_t hit = s->released & span;
  if (hit == 0) return;
  s->released &= ~hit;
  h.released_bytes.fetch_sub(static_cast<std::size_t>(std::popcount(hit)) * kPage, std::memory_order_relaxed);
}

// Under the stripe's lock: the slab's live bytes over its resident bytes, counting only those up to
// where blocks were ever handed out (what lies past it is being filled, not wasted).
double slab_occupancy(const Span* s) {
  const std::size_t size = class_size(s->cls);
  const std::size_t filled = std::size_t{s->bump} * size;
  const std::size_t frontier = std::min<std::size_t>(s->pages, whole_pages(filled));
  const std::uint64_t upto = frontier == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << frontier) - 1;
  std::size_t resident = (frontier - static_cast<std::size_t>(std::popcount(s->released & upto))) * kPage;
  if (frontier > 0 && (s->released >> (frontier - 1) & 1) == 0) resident -= frontier * kPage - filled;
  return resident == 0 ? 1.0 : static_cast<double>(std::size_t{s->live} * size) / static_cast<double>(resident);
}

// Under the stripe's lock and pages_mu: an empty slab's run goes back to the free runs.
void drop_slab(Heap& h, Span* s) {
  h.classes[s->cls].freed -= s->freed;
  h.slab_bytes.fetch_sub(s->pages * kPage, std::memory_order_relaxed);
  h.released_bytes.fetch_sub(static_cast<std::size_t>(std::popcount(s->released)) * kPage, std::memory_order_relaxed);
  const bool resident = s->released != all_pages(s);
  s->released = 0;
  s->listed = s->releasing = s->freed_since = false;
  give_pages(h, s, resident);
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

std::size_t huge_bytes(std::size_t bytes) {
  const std::size_t page = std::max(system_page(), kPage);
  return (bytes + page - 1) / page * page;
}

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
        h.empty_bytes.fetch_sub(own, std::memory_order_relaxed);
        break;
      }
    }
    if (p == nullptr) {
      p = ::mmap(nullptr, own, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return Block{big_fallback(bytes), false};
    }
    h.page_bytes.fetch_add(own, std::memory_order_relaxed);
    return Block{p, true};
  }
  Span* s;
  {
    std::lock_guard lock(h.pages_mu);
    s = take_pages(h, pages);
    if (s != nullptr) {
      s->kind = Kind::Big;
      h.page_bytes.fetch_add(pages * kPage, std::memory_order_relaxed);
    }
  }
  if (s == nullptr) return Block{big_fallback(bytes), false};
  return Block{s->base, true};
}

void deallocate_big(void* block, std::size_t bytes) {
  Heap& h = heap();
  if (Region* r = region_of(h, block)) {
    {
      std::lock_guard lock(h.pages_mu);
      Span* s = span_at(*r, block);
      h.page_bytes.fetch_sub(s->pages * kPage, std::memory_order_relaxed);
      h.freed_since.fetch_add(s->pages * kPage, std::memory_order_relaxed);
      give_pages(h, s, true);
    }
    ask_for_trim_when_dirty(h);
    return;
  }
  if (page_aligned(block)) {
    // Its own mapping: waits for the trim, which unmaps it off this thread.
    const std::size_t own = huge_bytes(bytes);
    h.page_bytes.fetch_sub(own, std::memory_order_relaxed);
    {
      std::lock_guard lock(h.pages_mu);
      auto* node = static_cast<Huge*>(block);
      node->next = h.huge_aside;
      node->bytes = own;
      h.huge_aside = node;
      h.empty_bytes.fetch_add(own, std::memory_order_relaxed);
    }
    ask_for_trim_when_dirty(h);
    return;
  }
  std::byte* raw;
  std::memcpy(&raw, static_cast<std::byte*>(block) - sizeof raw, sizeof raw);
  ::operator delete(raw);
}

// AddressSanitizer watches blocks of the process's allocator only: a build under it keeps every
// small block there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif

// ---- the trim's release ---------------------------------------------------------------------

constexpr std::size_t kBatch = 64;
constexpr int kMostPasses = 16;  // per class or list, however busy the heap meanwhile

// Gives back the pages of the class's slabs that no live block touches, a batch at a time: each
// slab of a batch is off its class's list while its pages go, so no block on them is handed out.
std::size_t release_sparse(Heap& h, std::size_t cls) {
  Class& c = h.classes[cls];
  std::mutex& mu = stripe_of(h, cls);
  std::size_t released = 0;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    std::array<std::pair<Span*, std::uint64_t>, kBatch> batch;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      // A class that hands out about as many blocks as it has free between two releases takes
      // its free blocks again soon: their pages stay, rather than go back and fault in again.
      const std::size_t handed = pass == 0 ? std::exchange(c.handed, 0) : 0;
      if (pass == 0 && c.freed <= 2 * handed) break;
      for (Span* s = c.head; s != nullptr && n < kBatch;) {
        Span* next = s->next;
        if (s->freed_since) {
          s->freed_since = false;
          const std::uint64_t pages = untouched_pages(s) & ~s->released;
          if (pages != 0) {
            unlist(c, s);
            s->releasing = true;
            batch[n++] = {s, pages};
          }
        }
        s = next;
      }
    }
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [s, pages] = batch[i];
      for (std::uint64_t m = pages; m != 0;) {
        const int first = std::countr_zero(m);
        const int run = std::countr_one(m >> first);
        give_back(s->base + static_cast<std::size_t>(first) * kPage, static_cast<std::size_t>(run) * kPage);
        m &= run == 64 ? 0 : ~(((std::uint64_t{1} << run) - 1) << first);
      }
      released += static_cast<std::size_t>(std::popcount(pages)) * kPage;
    }
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [s, pages] = batch[i];
      s->releasing = false;
      s->released |= pages;
      h.released_bytes.fetch_add(static_cast<std::size_t>(std::popcount(pages)) * kPage, std::memory_order_relaxed);
      if (s->live == 0 && c.head != nullptr) {
        std::lock_guard space(h.pages_mu);
        drop_slab(h, s);
      } else {
        // Last: blocks come from fuller slabs first, and this one's pages stay given back longer.
        list_last(c, s);
      }
    }
  }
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

// Gives back the pages of free runs that may be resident, a batch at a time, each run off the
// lists (so neither taken nor joined) while its pages go.
std::size_t release_runs(Heap& h) {
  std::size_t released = 0;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    std::array<Span*, kBatch> batch;
    std::size_t n = 0;
    {
      std::lock_guard lock(h.pages_mu);
      auto take = [&](Span* s) {
        unfile(h, s);
        s->kind = Kind::Releasing;
        batch[n++] = s;
      };
      for (std::size_t len = 1; len <= kExact && n < kBatch; ++len)
        while (n < kBatch && h.exact[len] != nullptr && h.exact[len]->dirty) take(h.exact[len]);
      for (Span* s = h.large; s != nullptr && n < kBatch;) {
        Span* next = s->next;
        if (s->dirty) take(s);
        s = next;
      }
    }
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      give_back(batch[i]->base, batch[i]->pages * kPage);
      give_back_description(h, batch[i]);
      released += batch[i]->pages * kPage;
    }
    std::lock_guard lock(h.pages_mu);
    for (std::size_t i = 0; i < n; ++i) give_pages(h, batch[i], false);
  }
  Huge* huge;
  {
    std::lock_guard lock(h.pages_mu);
    huge = std::exchange(h.huge_aside, nullptr);
  }
  while (huge != nullptr) {
    Huge* next = huge->next;
    const std::size_t bytes = huge->bytes;
    ::munmap(huge, bytes);
    h.empty_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    released += bytes;
    huge = next;
  }
  return released;
}

}  // namespace

namespace {

// How many slabs with room a packed allocation looks at for one dense enough to take it.
constexpr int kPackedLooks = 8;

Block allocate_small(std::size_t bytes, bool packed) {
  if (!kSlabs) return Block{::operator new(bytes), false};
  Heap& h = heap();
  const std::size_t cls = class_of(bytes);
  const std::size_t size = class_size(cls);
  Class& c = h.classes[cls];
  std::lock_guard lock(stripe_of(h, cls));
  Span* s = c.head;
  if (packed) {
    // A block moved out of a sparse slab must not land in another one: the first slab with room
    // that is not sparse, else a new one, which then comes first for every block of the class.
    Span* dense = nullptr;
    int looks = 0;
    for (Span* t = c.head; t != nullptr && dense == nullptr && looks < kPackedLooks; t = t->next, ++looks)
      if (slab_occupancy(t) >= kSparseBelow) dense = t;
    s = dense;
  }
  if (s == nullptr) {
    const std::size_t pages = slab_pages(cls);
    bool resident;
    {
      std::lock_guard space(h.pages_mu);
      s = take_pages(h, pages);
      if (s == nullptr) return Block{::operator new(bytes), false};
      resident = s->dirty;
      s->kind = Kind::Slab;
      Region& r = h.regions[s->region];
      const auto first = static_cast<std::uint32_t>(index_in(r, s));
      for (std::uint32_t i = 1; i + 1 < pages; ++i) r.heads[first + i] = first;
      s->bits = r.bits + std::size_t{first} * kBitWordsPerPage;
    }
    s->cls = static_cast<std::uint16_t>(cls);
    s->capacity = static_cast<std::uint32_t>(pages * kPage / size);
    s->bump = s->live = s->freed = s->hint = 0;
    s->releasing = s->freed_since = false;
    // Pages of a run that went back are not resident: known so, they are not given back again.
    s->released = resident ? 0 : all_pages(s);
    std::memset(s->bits, 0, (s->capacity + 63) / 64 * sizeof(std::uint64_t));
    list_first(c, s);
    h.slab_bytes.fetch_add(pages * kPage, std::memory_order_relaxed);
    h.released_bytes.fetch_add(static_cast<std::size_t>(std::popcount(s->released)) * kPage, std::memory_order_relaxed);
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
  h.block_bytes.fetch_add(size, std::memory_order_relaxed);
  return Block{s->base + index * size, true};
}

}  // namespace

Block allocate(std::size_t bytes) { return in_slab(bytes) ? allocate_small(bytes, false) : allocate_big(bytes); }

Block allocate_packed(std::size_t bytes) { return in_slab(bytes) ? allocate_small(bytes, true) : allocate_big(bytes); }

double occupancy(const void* block) {
  if (!kSlabs) return 1.0;
  Heap& h = heap();
  const Region* r = region_of(h, block);
  if (r == nullptr) return 1.0;
  // The block is live, so its run stays a slab of its class (or a big block) meanwhile.
  const Span* s = span_at(*r, block);
  if (s->kind != Kind::Slab) return 1.0;
  std::lock_guard lock(stripe_of(h, s->cls));
  return slab_occupancy(s);
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!in_slab(bytes)) {
    deallocate_big(block, bytes);
    return;
  }
  Heap& h = heap();
  Region* r = kSlabs ? region_of(h, block) : nullptr;
  if (r == nullptr) {
    ::operator delete(block);
    return;
  }
  Span* s = span_at(*r, block);
  const std::size_t cls = class_of(bytes);
  const std::size_t size = class_size(cls);
  Class& c = h.classes[cls];
  std::lock_guard lock(stripe_of(h, cls));
  const std::size_t index = static_cast<std::size_t>(static_cast<std::byte*>(block) - s->base) / size;
  s->bits[index / 64] |= std::uint64_t{1} << (index % 64);
  s->hint = std::min(s->hint, static_cast<std::uint32_t>(index / 64));
  ++s->freed;
  ++c.freed;
  --s->live;
  s->freed_since = true;
  h.freed_since.fetch_add(size, std::memory_order_relaxed);
  h.block_bytes.fetch_sub(size, std::memory_order_relaxed);
  if (s->releasing) return;  // the release files it back
  const bool only_one_with_room = s->listed && c.head == s && s->next == nullptr;
  if (s->live == 0 && !only_one_with_room) {
    // Empty, and not the class's only slab with room: its pages serve any class or big block.
    if (s->listed) unlist(c, s);
    {
      std::lock_guard space(h.pages_mu);
      drop_slab(h, s);
    }
    ask_for_trim_when_dirty(h);
    return;
  }
  if (!s->listed) list_first(c, s);
}

bool slabs_in_use() { return kSlabs; }

std::size_t release_empty() noexcept {
  Heap& h = heap();
  std::lock_guard whole(h.release_mu);
  h.trim_asked.store(false, std::memory_order_relaxed);
  h.freed_since.store(0, std::memory_order_relaxed);
  std::size_t released = 0;
  if (kSlabs)
    for (std::size_t cls = 0; cls < kClasses; ++cls) released += release_sparse(h, cls);
  return released + release_runs(h);
}

void request_release() noexcept {
  Heap& h = heap();
  if (h.freed_since.load(std::memory_order_relaxed) < kReleaseEvery) return;
  rt::submit_blocking_once(h.release_queued, nullptr, [] { release_empty(); });
}

Usage usage() {
  Heap& h = heap();
  return Usage{h.reserved.load(std::memory_order_relaxed),     h.slab_bytes.load(std::memory_order_relaxed),
               h.block_bytes.load(std::memory_order_relaxed),  h.page_bytes.load(std::memory_order_relaxed),
               h.empty_bytes.load(std::memory_order_relaxed), h.released_bytes.load(std::memory_order_relaxed),
               h.free_bytes.load(std::memory_order_relaxed)};
}

}  // namespace quorvane::server::entry_heap
