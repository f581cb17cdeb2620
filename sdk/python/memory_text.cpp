/*
 * Parses a `max_memory` text. The text is trimmed, then read as a plain decimal byte count, or as
 * a decimal followed by a case-insensitive "kib", "mib" or "gib" suffix, with whitespace allowed
 * before the suffix. For example, "2 MiB" gives 2 × 1048576 = 2097152.
 */
#include "sdk/python/memory_text.h"

#include <limits>
#include <string>

#include "common/unicode.h"

namespace quorvane::py {
namespace {

std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  // A single leading '+' is accepted, so "+" alone leaves an empty string and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the value never wraps. "18446744073709551616" (one more than
    // the maximum) is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_memory_text(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (auto n = unsigned_decimal(trimmed)) return n;
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Anything shorter than a suffix cannot carry one. Any plain number was already returned above.
  if (lower.size() < 3) return std::nullopt;
  const std::string_view suffix = std::string_view(lower).substr(lower.size() - 3);
  std::uint64_t unit;
  if (suffix == "kib") {
    unit = 1024;
  } else if (suffix == "mib") {
    unit = 1024 * 1024;
  } else if (suffix == "gib") {
    unit = 1024 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  auto n = unsigned_decimal(unicode::trim(trimmed.substr(0, trimmed.size() - 3)));
  if (!n) return std::nullopt;
  // A suffixed value that overflows saturates to the maximum. A plain decimal that overflows is
  // refused instead.
  if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return std::numeric_limits<std::uint64_t>::max();
  return *n * unit;
}

}  // namespace quorvane::py
