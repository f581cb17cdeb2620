#pragma once
// Gives memory the allocator keeps after frees back to the system. glibc keeps what a thread
// frees in that thread's arena, and a cache that evicts all along frees blocks between live ones:
// the holes stay resident until a trim releases their pages. A trim walks every arena, so it is
// done only once enough has been freed since the last one, by whichever caller comes next
// outside its locks.
#include <cstddef>

namespace quorvane {

// Counts bytes just freed toward the next trim.
void note_freed(std::size_t bytes) noexcept;
// Trims when at least kTrimEvery bytes were noted since the last trim; true when it did.
bool trim_if_due() noexcept;

inline constexpr std::size_t kTrimEvery = std::size_t{8} << 20;

}  // namespace quorvane
