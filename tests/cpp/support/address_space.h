#pragma once
// What a test shows of a process short of address space: a forked child bounds its own (`ulimit
// -v`) to what it has now and a little more.
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>

namespace quorvane::testing {

// The process's address space now (VmSize), or 0 when it cannot be read.
inline std::size_t vm_size_bytes() {
  std::size_t kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmSize: %zu", &kib) == 1) break;
    std::fclose(f);
  }
  return kib << 10;
}

// Bounds the process's address space to what it has now and `more` bytes; false when it could not.
inline bool limit_address_space(std::size_t more) {
  const std::size_t now = vm_size_bytes();
  rlimit lim{};
  if (now == 0 || ::getrlimit(RLIMIT_AS, &lim) != 0) return false;
  lim.rlim_cur = now + more;
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace quorvane::testing
