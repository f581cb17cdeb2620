#pragma once
// The checks an upstream's result list passes before it may be cached: bounded count, content
// sizes and characters, total size, non-empty ids and finite scores.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/records.h"

namespace quorvane::proxy {

struct ResultValidationError {
  enum class Reason : std::uint8_t {
    TooManyResults = 0,
    ContentTooLarge = 1,
    NulInContent = 2,
    ControlCharInContent = 3,
    TotalSizeTooLarge = 4,
    EmptyId = 5,
    ScoreNotFinite = 6,
  };
  Reason reason;
  std::string id;            // the offending result (content and score reasons)
  std::uint64_t value = 0;   // result count, content length or estimated total size
  std::uint64_t limit = 0;   // the limit the value broke
  float score = 0.0f;        // with ScoreNotFinite
};

inline constexpr std::uint64_t kMaxResults = 1000;
inline constexpr std::uint64_t kMaxContentBytes = 100000;
inline constexpr std::uint64_t kMaxTotalBytes = 10000000;

// Nothing when the list may be cached; otherwise the first failing check.
std::optional<ResultValidationError> validate_results(const std::vector<SearchResult>& results);

// A cheap upper-bound-ish size of a JSON value's text, saturating; works without recursion.
std::uint64_t estimate_json_size(const nlohmann::json& value);

}  // namespace quorvane::proxy
