#pragma once
// Federation settings ([proxy.federated], [contexts.<name>.federated], [search.federated]): how
// local and remote results are combined. The reader leaves absent keys absent; the engine
// applies the defaults below.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/record_reader.h"

namespace quorvane::config {

enum class FederationStrategy : std::uint8_t {
  LocalOnlyFallback = 0,
  LocalPriority = 1,
  RemotePriority = 2,
  Interleave = 3,
};

// The engine's reading of merge_mode: lower-cased, aliases understood ("local", "remote",
// "blend", "merge"); absent and unknown words give LocalOnlyFallback.
FederationStrategy federation_strategy_of(const std::optional<std::string>& merge_mode);

struct FederatedConfig {
  static constexpr bool kDefaultEnabled = false;
  static constexpr std::size_t kDefaultMinLocalResults = 3;
  static constexpr float kDefaultMinLocalConfidence = 0.7f;
  static constexpr bool kDefaultFallbackOnEmpty = true;
  static constexpr bool kDefaultFallbackOnLowConfidence = true;
  static constexpr std::size_t kDefaultMaxMergedResults = 10;

  std::optional<bool> enabled;
  std::optional<std::size_t> min_local_results;
  std::optional<float> min_local_confidence;
  std::optional<bool> fallback_on_empty;
  std::optional<bool> fallback_on_low_confidence;
  std::optional<std::string> merge_mode;  // word of FederationStrategy, compared lower-cased
  std::optional<std::size_t> max_merged_results;

  bool operator==(const FederatedConfig&) const = default;
  static ReadResult<FederatedConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
};

}  // namespace quorvane::config
