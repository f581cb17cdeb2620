#pragma once
// The process's one release thread (see release_thread.h). Whatever part of the module keeps
// freed memory back for a while (the cache's heap, spare pages of response bodies) registers the
// step that gives it back, and notes here what it frees: one thread, paced once for all, runs
// every step in turn.
#include <chrono>
#include <cstddef>

#include "common/release_thread.h"

namespace quorvane::memory_release {

// Past this many bytes noted since the last release, the next one starts at once rather than
// after kReleaseAfter.
inline constexpr std::size_t kReleaseEvery = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds kReleaseAfter{1000};

// Gives back what it can; true while it keeps something it will give back later (the thread
// runs every step again after kReleaseAfter).
using Step = bool (*)() noexcept;
// Registers a step, as the module loads (at most a few; the rest are ignored).
void add_step(Step step) noexcept;

// Counts `bytes` just freed towards the next release. Never blocks and never throws.
void note(std::size_t bytes) noexcept;

ReleaseThread& thread() noexcept;

}  // namespace quorvane::memory_release
