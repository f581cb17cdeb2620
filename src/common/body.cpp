#include "common/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/memory_release.h"

namespace quorvane {
namespace {

// Read as the module loads: nothing here is made on first use, which a fork could catch halfway.
const std::size_t g_page_size = [] {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
}();

std::size_t page_size() { return g_page_size; }

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

// ---- spare mappings -------------------------------------------------------------------------------

// Each slot holds a spare's address or 0; a spare's lowest bit, free in a page's address, marks it
// unused since the last sweep. Slots are taken and filled by one compare-exchange: no lock, so a
// fork finds nothing half done and needs no handler.
constinit std::array<std::atomic<std::uintptr_t>, Body::kSpares> g_spares{};
constexpr std::uintptr_t kUnused = 1;
constinit std::atomic<std::int64_t> g_swept_at{0};

char* take_spare() noexcept {
  for (std::atomic<std::uintptr_t>& s : g_spares) {
    std::uintptr_t v = s.load(std::memory_order_relaxed);
    if (v != 0 && s.compare_exchange_strong(v, 0, std::memory_order_acquire)) {
      return reinterpret_cast<char*>(v & ~kUnused);
    }
  }
  return nullptr;
}

// Keeps a mapping of kSpareBytes; false when every slot is taken. Noted as one page: what spares
// hold is bounded and needs no early release, and counted whole they would bring the release of the
// cache's own frees forward, whose pages the next answers then fault in anew.
bool keep_spare(char* pages) noexcept {
  for (std::atomic<std::uintptr_t>& s : g_spares) {
    std::uintptr_t none = 0;
    if (s.compare_exchange_strong(none, reinterpret_cast<std::uintptr_t>(pages), std::memory_order_release)) {
      memory_release::note(page_size());
      return true;
    }
  }
  return false;
}

// The release thread's step: spares not taken since the previous sweep go back. Other steps' frees
// may run it many times a second, so sweeps are half kReleaseAfter apart at least: a spare goes
// back after one to two seconds unused, however busy the release thread is.
memory_release::Left give_back_spares() noexcept {
  constexpr std::int64_t kSweepEvery = std::chrono::nanoseconds(memory_release::kReleaseAfter).count() / 2;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  const bool sweep = now - g_swept_at.load(std::memory_order_relaxed) >= kSweepEvery;
  if (sweep) g_swept_at.store(now, std::memory_order_relaxed);
  bool keeps = false;
  for (std::atomic<std::uintptr_t>& s : g_spares) {
    std::uintptr_t v = s.load(std::memory_order_acquire);
    if (sweep && v != 0) {
      // A compare-exchange that fails leaves in `v` what the slot holds now.
      if ((v & kUnused) == 0) {
        s.compare_exchange_strong(v, v | kUnused, std::memory_order_relaxed);
      } else if (s.compare_exchange_strong(v, 0, std::memory_order_acquire)) {
        ::munmap(reinterpret_cast<char*>(v & ~kUnused), Body::kSpareBytes);
        v = 0;
      }
    }
    keeps = keeps || v != 0;
  }
  return keeps ? memory_release::Left::Later : memory_release::Left::Nothing;
}

const bool g_step_added = (memory_release::add_step(&give_back_spares), true);

}  // namespace

std::size_t Body::spare_bytes() noexcept {
  std::size_t n = 0;
  for (const std::atomic<std::uintptr_t>& s : g_spares) n += s.load(std::memory_order_relaxed) != 0 ? kSpareBytes : 0;
  return n;
}

Body::Body(std::string text) : small_(std::move(text)) {
  if (small_.size() >= kOwnPagesFrom) to_pages(small_.size());
}

Body::Body(Body&& o) noexcept
    : small_(std::move(o.small_)),
      pages_(std::exchange(o.pages_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      announced_(std::exchange(o.announced_, 0)) {
  o.small_.clear();
}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    release();
    small_ = std::move(o.small_);
    o.small_.clear();
    pages_ = std::exchange(o.pages_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    announced_ = std::exchange(o.announced_, 0);
  }
  return *this;
}

Body::~Body() { release(); }

void Body::release() noexcept {
  if (pages_ != nullptr && !(mapped_ == kSpareBytes && keep_spare(pages_))) ::munmap(pages_, mapped_);
  pages_ = nullptr;
  size_ = mapped_ = 0;
}

// Moves the bytes into a mapping of at least `capacity` bytes, or grows the one there; the kernel
// moves a mapping's pages without copying them.
void Body::to_pages(std::size_t capacity) {
  std::size_t want = whole_pages(capacity);
  if (pages_ != nullptr) {
    if (want <= mapped_) return;
    void* grown = ::mremap(pages_, mapped_, want, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    pages_ = static_cast<char*>(grown);
    mapped_ = want;
    return;
  }
  char* made = nullptr;
  if (want <= kSpareBytes) {
    want = kSpareBytes;
    made = take_spare();
  }
  if (made == nullptr) {
    void* mapped = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    made = static_cast<char*>(mapped);
  }
  pages_ = made;
  mapped_ = want;
  size_ = small_.size();
  std::memcpy(pages_, small_.data(), size_);
  std::string().swap(small_);
}

void Body::reserve(std::size_t bytes) {
  announced_ = bytes;
  const std::size_t first = std::min(bytes, kSpareBytes);
  if (pages_ == nullptr && first < kOwnPagesFrom) {
    small_.reserve(first);
    return;
  }
  to_pages(first);
}

void Body::append(const char* data, std::size_t n) {
  const std::size_t have = size();
  if (n > SIZE_MAX - have) throw std::bad_alloc();
  const std::size_t need = have + n;
  if (pages_ == nullptr && need < kOwnPagesFrom) {
    small_.append(data, n);
    return;
  }
  if (pages_ == nullptr || need > mapped_) {
    // Doubling, so that a body is moved a few times only; an announced length bounds the room while
    // the bytes stay within it.
    const std::size_t room = pages_ != nullptr ? mapped_ : have;
    std::size_t grow_to = std::max(need, room > SIZE_MAX / 2 ? SIZE_MAX : 2 * room);
    if (need <= announced_) grow_to = std::min(grow_to, announced_);
    to_pages(grow_to);
  }
  std::memcpy(pages_ + size_, data, n);
  size_ = need;
}

}  // namespace quorvane
