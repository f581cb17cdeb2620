#include "common/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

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

}  // namespace

Body::Body(std::string text) : small_(std::move(text)) {
  if (small_.size() >= kOwnPagesFrom) to_pages(small_.size());
}

Body::Body(Body&& o) noexcept
    : small_(std::move(o.small_)),
      pages_(std::exchange(o.pages_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {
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
  }
  return *this;
}

Body::~Body() { release(); }

void Body::release() noexcept {
  if (pages_ != nullptr) ::munmap(pages_, mapped_);
  pages_ = nullptr;
  size_ = mapped_ = 0;
}

// Moves the bytes into a mapping of at least `capacity` bytes, or grows the one there; the kernel
// moves a mapping's pages without copying them.
void Body::to_pages(std::size_t capacity) {
  const std::size_t want = whole_pages(capacity);
  if (pages_ != nullptr) {
    if (want <= mapped_) return;
    void* grown = ::mremap(pages_, mapped_, want, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    pages_ = static_cast<char*>(grown);
    mapped_ = want;
    return;
  }
  void* made = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (made == MAP_FAILED) throw std::bad_alloc();
  pages_ = static_cast<char*>(made);
  mapped_ = want;
  size_ = small_.size();
  std::memcpy(pages_, small_.data(), size_);
  std::string().swap(small_);
}

void Body::reserve(std::size_t bytes) {
  if (pages_ == nullptr && bytes < kOwnPagesFrom) {
    small_.reserve(bytes);
    return;
  }
  to_pages(bytes);
}

void Body::append(const char* data, std::size_t n) {
  const std::size_t have = size();
  if (n > SIZE_MAX - have) throw std::bad_alloc();
  const std::size_t need = have + n;
  if (pages_ == nullptr && need < kOwnPagesFrom) {
    small_.append(data, n);
    return;
  }
  // Doubling, so that a body of unannounced length is moved a few times only.
  if (pages_ == nullptr || need > mapped_) to_pages(std::max(need, 2 * have));
  std::memcpy(pages_ + size_, data, n);
  size_ = need;
}

}  // namespace quorvane
