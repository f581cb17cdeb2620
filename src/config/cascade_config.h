#pragma once
// Cascade settings ([proxy.cascade], [contexts.<name>.cascade]): upstreams are queried tier by
// tier in priority order; the reader fills every key, so an absent table means the defaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/record_reader.h"

namespace quorvane::config {

// How the result lists of several cascade legs are merged.
enum class FusionMethod : std::uint8_t { None = 0, Rrf = 1 };

// The exact (case-sensitive) word, or the reading message for a word outside the set.
Result<FusionMethod, std::string> fusion_method_from_name(std::string_view word);
std::string_view fusion_method_name(FusionMethod method);
// Reads `fusion_method`: a word, or a table whose one key is the word and whose value is empty.
ReadResult<FusionMethod> deserialize_fusion_method(const toml::Value& v);

struct CascadeConfig {
  bool enabled = true;
  float min_score_threshold = 0.7f;
  std::size_t min_results = 1;
  std::size_t max_cascade_depth = 3;
  bool merge_cascade_results = false;  // carried only
  std::uint64_t cascade_timeout_ms = 30000;
  FusionMethod fusion_method = FusionMethod::None;
  std::uint32_t rrf_k = 60;

  bool operator==(const CascadeConfig&) const = default;
  static ReadResult<CascadeConfig> deserialize(const toml::Value& v);
};

}  // namespace quorvane::config
