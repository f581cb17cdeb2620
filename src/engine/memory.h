#pragma once
// How much memory the process may use (nearest cgroup v2 limit, else MemAvailable, else 256 MiB)
// and the cache budget derived from it.
#include <cstdint>
#include <filesystem>

namespace quorvane::engine {

inline constexpr std::uint64_t kBudgetFloor = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kFallbackMemory = 256ull * 1024 * 1024;

// Where the probe reads; tests point these at a temporary tree.
struct MemoryProbeRoots {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::filesystem::path meminfo = "/proc/meminfo";
};

// Bytes available to the process. Reads files; never fails.
std::uint64_t available_memory();
std::uint64_t available_memory(const MemoryProbeRoots& roots);

// available * clamp(fraction, 0, 1), truncated and saturated, never below the floor.
// A NaN fraction gives the floor.
std::uint64_t budget_from_fraction(std::uint64_t available, double fraction);

// Whether a newly computed budget differs enough from the last applied one to be applied.
bool budget_moved(std::uint64_t last_applied, std::uint64_t next);

}  // namespace quorvane::engine
