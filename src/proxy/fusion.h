#pragma once
// Reciprocal-rank fusion: merges the ranked lists of concurrent cascade legs into one list,
// results with the same content counting as one.
#include <cstdint>
#include <vector>

#include "proxy/records.h"

namespace quorvane::proxy::cascade {

// Each appearance of a content at 0-based rank r adds 1 / (k + r + 1) to that content's sum;
// the kept result is the highest-scored appearance (the earlier one on equal scores). The
// output is ordered by sum, largest first (ties in first-appearance order), cut to `limit`.
std::vector<SearchResult> fuse_reciprocal_rank(const std::vector<std::vector<SearchResult>>& lists,
                                               std::uint32_t rrf_k, std::uint64_t limit);

}  // namespace quorvane::proxy::cascade
