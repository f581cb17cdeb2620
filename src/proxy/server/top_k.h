#pragma once
// How one ranked list serves queries asking for different numbers of results. A cache entry, or
// a flight's answer, is keyed by context and text alone, so it serves every top_k: it remembers
// the top_k it was fetched with, and each caller sees the first results of its own ask.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvane::server::top_k {

// What every adapter and the cascade ask a backend for when a query names no top_k.
inline constexpr std::uint64_t kUnnamed = 10;

// A ranked list as it was fetched: the top_k the backend was asked for (none: the query named
// none) and how many results it gave.
struct Fetched {
  std::optional<std::uint64_t> top_k;
  std::size_t held = 0;
};

// Whether the list answers a query asking `asked` as the backend would: it holds that many, or
// it was fetched for more than it holds (the backend had no more). A query naming no top_k is
// answered whole by a list fetched without one, and by any other as a query for kUnnamed. A
// top_k of 0 means what the backend makes of it, so only a list fetched with 0 answers it.
inline bool answers(const Fetched& f, std::optional<std::uint64_t> asked) {
  if (!asked) {
    if (!f.top_k) return true;
    asked = kUnnamed;
  }
  if (*asked == 0) return f.top_k == std::uint64_t{0};
  return f.held >= *asked || (f.top_k && f.held < *f.top_k);
}

// How many of the list's first results a query asking `asked` is shown: never more than it
// asked for. A list that does not answer the query (served frozen, or with nothing to ask) is
// cut the same way; a top_k of 0 it was not fetched with is shown as a query naming none.
inline std::size_t shown(const Fetched& f, std::optional<std::uint64_t> asked) {
  if (asked == std::uint64_t{0}) {
    if (f.top_k == std::uint64_t{0}) return f.held;
    asked.reset();
  }
  if (!asked) {
    if (!f.top_k) return f.held;
    asked = kUnnamed;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(*asked, f.held));
}

}  // namespace quorvane::server::top_k
