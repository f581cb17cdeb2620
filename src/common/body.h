#pragma once
// The bytes of a response body, as they arrive. A small body lives in the process's allocator; one
// past kOwnPagesFrom moves to pages mapped for it alone, which grow in place and go back to the
// system once the body goes. In the allocator a large buffer would stay resident after it is
// freed: glibc raises its own thresholds as large blocks come and go and then keeps them in the
// freeing thread's arena, and an engine must not change how the host's allocator behaves.
// Mapping, faulting in and unmapping pages for every answer would cost more than the answer's own
// work at the smaller of these sizes (an unmapping also stops the process's other running threads
// to drop their stale TLB entries), so a body of up to kSpareBytes gets a mapping of that size,
// and when it goes its mapping is kept as a spare for the next body: kSpares at most, so spares
// hold at most kSpares * kSpareBytes (8 MiB). The process's release thread gives back a spare once
// it sat unused for a second or two. A forked child has copies of the spares, its own to use.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

class Body {
 public:
  static constexpr std::size_t kOwnPagesFrom = std::size_t{64} << 10;
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;
  static constexpr std::size_t kSpares = 8;

  Body() = default;
  // Takes the text's bytes as they are.
  explicit Body(std::string text);
  Body(Body&& o) noexcept;
  Body& operator=(Body&& o) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  // The length its sender announced, which is only a claim until the bytes come: room for the
  // first kSpareBytes of it now, and from there the room doubles as bytes come, up to the announced
  // length while they stay within it. Throws std::bad_alloc.
  void reserve(std::size_t bytes);
  // Throws std::bad_alloc, leaving the body as it was.
  void append(const char* data, std::size_t n);

  const char* data() const { return pages_ != nullptr ? pages_ : small_.data(); }
  std::size_t size() const { return pages_ != nullptr ? size_ : small_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // Whether the bytes are in pages of the body's own.
  bool own_pages() const { return pages_ != nullptr; }

  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }

  // The bytes of the spare mappings kept now.
  static std::size_t spare_bytes() noexcept;

 private:
  void to_pages(std::size_t capacity);
  void release() noexcept;

  std::string small_;
  char* pages_ = nullptr;    // a mapping of `mapped_` bytes, or none
  std::size_t size_ = 0;     // of the bytes in pages_
  std::size_t mapped_ = 0;
  std::size_t announced_ = 0;  // the length announced, or 0
};

}  // namespace quorvane
