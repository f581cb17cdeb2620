#pragma once
// Response-cache settings ([proxy.cache] with its per_upstream and semantic tables). Reading
// supplies no defaults: absent keys stay absent and the consumers pick their own values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/record_reader.h"

namespace quorvane::config {

enum class EvictionPolicy : std::uint8_t { Lru, Lfu, TtlFirst };

// The exact (case-sensitive) word: "lru", "lfu", "ttl_first".
std::optional<EvictionPolicy> parse_eviction_policy(std::string_view word);

// [proxy.cache.per_upstream]: validated only; the per-upstream cap stays off.
struct PerUpstreamCacheConfig {
  std::optional<bool> enabled;
  std::optional<std::size_t> max_entries_per_upstream;

  bool operator==(const PerUpstreamCacheConfig&) const = default;
  static ReadResult<PerUpstreamCacheConfig> deserialize(const toml::Value& v);
};

// [proxy.cache.semantic]: validated only.
struct SemanticCacheSettingsConfig {
  // Thresholds below this gave too many false hits to be allowed without an explicit override.
  static constexpr float kSafeFloor = 0.85f;

  std::optional<bool> enabled;  // only an explicit true arms the safe floor
  std::optional<float> similarity_threshold;
  std::optional<std::size_t> max_entries;
  std::optional<bool> allow_unsafe_threshold;  // only an explicit true lifts the safe floor

  bool operator==(const SemanticCacheSettingsConfig&) const = default;
  static ReadResult<SemanticCacheSettingsConfig> deserialize(const toml::Value& v);
};

struct ProxyCacheConfig {
  static constexpr std::size_t kDefaultMaxMemoryMb = 256;

  std::optional<std::size_t> max_memory_mb;      // absent: 256 MiB
  std::optional<std::size_t> max_entry_size_kb;  // validated only
  std::optional<std::string> eviction_policy;    // word of EvictionPolicy; validated only
  std::optional<std::uint64_t> error_ttl_5xx_secs;
  std::optional<std::uint64_t> error_ttl_timeout_secs;
  std::optional<std::uint64_t> error_ttl_connection_secs;
  std::optional<bool> normalized_matching;  // absent: off
  PerUpstreamCacheConfig per_upstream;
  SemanticCacheSettingsConfig semantic;

  bool operator==(const ProxyCacheConfig&) const = default;
  static ReadResult<ProxyCacheConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
  // The budget in bytes: max_memory_mb (or 256) MiB, saturating at the largest 64-bit value.
  std::uint64_t max_memory_bytes() const;
};

}  // namespace quorvane::config
