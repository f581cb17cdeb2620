#pragma once
// How one ranked list serves queries asking for different numbers of results. A cache entry, or
// a flight's answer, is keyed by context and text alone, so it serves every top_k: it remembers
// the top_k it was fetched with and how many results the backend gave, and each caller sees the
// first results of its own ask.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvane::proxy::top_k {

// What every adapter and the cascade ask a backend for when a query names no top_k.
inline constexpr std::uint64_t kUnnamed = 10;

// A ranked list as it was fetched: the top_k the backend was asked for (none: the query named
// none), how many results the list holds, and how many the backend gave before the context's
// scope dropped any (a filtering scope keeps fewer than the backend had to give).
struct Fetched {
  std::optional<std::uint64_t> top_k;
  std::size_t held = 0;
  std::size_t gave = 0;
};

// Whether the list answers a query asking `asked` as the backend would: the backend gave that
// many, or gave fewer than it was asked for (it had no more). What the scope dropped afterwards
// does not count: a fresh fetch of the smaller ask would be a part of what the backend gave, so
// the list, cut, holds at least what that fetch would keep. A query naming no top_k is answered
// whole by a list fetched without one, and by any other as a query for kUnnamed. A top_k of 0
// means what the backend makes of it, so only a list fetched with 0 answers it.
inline bool answers(const Fetched& f, std::optional<std::uint64_t> asked) {
  if (!asked) {
    if (!f.top_k) return true;
    asked = kUnnamed;
  }
  if (*asked == 0) return f.top_k == std::uint64_t{0};
  return f.gave >= *asked || (f.top_k && f.gave < *f.top_k);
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

// Flights of one key that ask 0 keep apart from the others: only a list fetched with 0 answers 0,
// and nothing tells beforehand which other asks such a list will answer.
inline bool asks_zero(std::optional<std::uint64_t> asked) { return asked == std::uint64_t{0}; }

// Whether a flight asking the backend for `sent` answers a query asking `asked`, whatever the
// backend gives: it gives at least the ask, or fewer than `sent`, and either answers it.
inline bool covers(std::optional<std::uint64_t> sent, std::optional<std::uint64_t> asked) {
  if (asks_zero(asked) || asks_zero(sent)) return asks_zero(asked) && asks_zero(sent);
  if (!asked) return !sent || *sent >= kUnnamed;
  return sent && *sent >= *asked;
}

// The asks of the queries waiting for one flight, and what that flight asks the backend so as to
// cover them all: the largest, a query naming none counting as kUnnamed beside numbered ones, and
// none when no query named one. Queries asking 0 gather apart (see asks_zero) and ask 0.
class Gathered {
 public:
  Gathered() = default;
  explicit Gathered(std::optional<std::uint64_t> asked) { add(asked); }
  void add(std::optional<std::uint64_t> asked) {
    if (!asked) {
      unnamed_ = true;
    } else {
      zero_ = zero_ || *asked == 0;
      most_ = std::max(most_, *asked);
    }
  }
  std::optional<std::uint64_t> sent() const {
    if (most_ == 0) return zero_ && !unnamed_ ? std::optional<std::uint64_t>(0) : std::nullopt;
    return std::max(most_, unnamed_ ? kUnnamed : 0);
  }

 private:
  std::uint64_t most_ = 0;
  bool unnamed_ = false;
  bool zero_ = false;
};

}  // namespace quorvane::proxy::top_k
