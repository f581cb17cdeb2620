/*
 * Vets a search-result list before it is cached. validate_results checks the count first, then
 * each result in order (id, score, content size, NUL, other control characters), and returns the
 * first failure with the offending id and numbers. It also sums an estimated byte size over all
 * results: id plus content plus 32 per result, plus metadata sized by estimate_json_size. That
 * function walks the JSON tree with an explicit stack and charges a fixed cost per kind of value.
 * Every sum goes through sat_add, so a huge input stops at the uint64 maximum instead of wrapping
 * under a limit.
 */
#include "proxy/validation.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace quorvane::proxy {
namespace {

// Caps at the uint64 maximum: max-1 plus 5 gives max, so a running total can only grow and never
// wraps back below kMaxTotalBytes.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// C0 controls other than tab, line feed and carriage return; DEL; and the C1 block U+0080..U+009F
// (encoded C2 80..C2 9F).
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0x7F) return true;
    // 0xC2 leads the two-byte forms of U+0080..U+00BF, and a second byte of 0x80..0x9F picks the
    // C1 block; a 0xC2 as the very last byte is not counted.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t estimate_json_size(const nlohmann::json& value) {
  std::uint64_t total = 0;
  // The order of visits does not matter because only a sum is kept, and the stack keeps deep
  // nesting off the call stack.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case nlohmann::json::value_t::null: total = sat_add(total, 4); break;
      // The cost is the length of the literal: "true" is 4 and "false" is 5.
      case nlohmann::json::value_t::boolean: total = sat_add(total, v.get<bool>() ? 4 : 5); break;
      case nlohmann::json::value_t::string:
        total = sat_add(total, sat_add(v.get_ref<const std::string&>().size(), 2));
        break;
      case nlohmann::json::value_t::array:
        // Two brackets plus one per element for its separator: [1,2] costs 2+2 here, plus 8 for
        // each number.
        total = sat_add(total, sat_add(2, v.size()));
        for (const auto& e : v) pending.push_back(&e);
        break;
      case nlohmann::json::value_t::object:
        total = sat_add(total, 2);
        for (const auto& [k, e] : v.items()) {
          // The key plus its two quotes, its colon and a separator.
          total = sat_add(total, sat_add(k.size(), 4));
          pending.push_back(&e);
        }
        break;
      default: total = sat_add(total, 8); break;  // numbers (and binary, which JSON text never holds)
    }
  }
  return total;
}

std::optional<ResultValidationError> validate_results(const std::vector<SearchResult>& results) {
  using R = ResultValidationError::Reason;
  // The count is refused before any per-result work is done.
  if (results.size() > kMaxResults) return ResultValidationError{R::TooManyResults, {}, results.size(), kMaxResults};
  std::uint64_t total = 0;
  for (const SearchResult& r : results) {
    if (r.id.empty()) return ResultValidationError{R::EmptyId};
    if (!std::isfinite(r.score)) return ResultValidationError{R::ScoreNotFinite, r.id, 0, 0, r.score};
    if (r.content.size() > kMaxContentBytes)
      return ResultValidationError{R::ContentTooLarge, r.id, r.content.size(), kMaxContentBytes};
    if (r.content.find('\0') != std::string::npos) return ResultValidationError{R::NulInContent, r.id};
    if (has_control_char(r.content)) return ResultValidationError{R::ControlCharInContent, r.id};
    // An id of 2 bytes with 10 bytes of content adds 2+10+32 = 44.
    total = sat_add(total, sat_add(sat_add(r.id.size(), r.content.size()), 32));
    if (r.has_metadata()) total = sat_add(total, estimate_json_size(*r.metadata));
  }
  // The total is judged only after every result has passed its own checks, so this reason appears
  // only when no other fires.
  if (total > kMaxTotalBytes) return ResultValidationError{R::TotalSizeTooLarge, {}, total, kMaxTotalBytes};
  return std::nullopt;
}

}  // namespace quorvane::proxy
