#pragma once
// What the benchmarks that build backend answers share.
#include <functional>
#include <string>

namespace quorvane::bench {

// `one(0)`, ..., `one(n - 1)` joined by commas: the members of a JSON array or object.
inline std::string join(int n, const std::function<std::string(int)>& one) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += one(i);
  }
  return out;
}

}  // namespace quorvane::bench
