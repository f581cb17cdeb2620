/*
 * Reads the [proxy.cache] table and its nested per_upstream and semantic tables into
 * optional-valued records. It checks them with validate and turns the memory budget into bytes.
 * The eviction policy is stored as text and only matched against parse_eviction_policy's words
 * inside validate, so a bad word passes reading and fails validation. validate returns the first
 * failing message in this order: policy, entry size, per-upstream cap, threshold range, safe
 * floor.
 */
#include "config/cache_config.h"

#include <limits>

#include "config/float_text.h"

namespace quorvane::config {

std::optional<EvictionPolicy> parse_eviction_policy(std::string_view word) {
  // Exact, case-sensitive match: "LRU" or " lru" yields nullopt.
  if (word == "lru") return EvictionPolicy::Lru;
  if (word == "lfu") return EvictionPolicy::Lfu;
  if (word == "ttl_first") return EvictionPolicy::TtlFirst;
  return std::nullopt;
}

ReadResult<PerUpstreamCacheConfig> PerUpstreamCacheConfig::deserialize(const toml::Value& v) {
  using P = PerUpstreamCacheConfig;
  static const RecordDecl<P> decl =
      RecordDecl<P>("PerUpstreamCacheConfig")
          .key("enabled", &P::enabled, read::boolean)
          .key("max_entries_per_upstream", &P::max_entries_per_upstream, read::usize);
  return decl.read(v);
}

ReadResult<SemanticCacheSettingsConfig> SemanticCacheSettingsConfig::deserialize(const toml::Value& v) {
  using S = SemanticCacheSettingsConfig;
  static const RecordDecl<S> decl = RecordDecl<S>("SemanticCacheSettingsConfig")
                                        .key("enabled", &S::enabled, read::boolean)
                                        .key("similarity_threshold", &S::similarity_threshold, read::f32)
                                        .key("max_entries", &S::max_entries, read::usize)
                                        .key("allow_unsafe_threshold", &S::allow_unsafe_threshold, read::boolean);
  return decl.read(v);
}

ReadResult<ProxyCacheConfig> ProxyCacheConfig::deserialize(const toml::Value& v) {
  using C = ProxyCacheConfig;
  static const RecordDecl<C> decl =
      RecordDecl<C>("ProxyCacheConfig")
          .key("max_memory_mb", &C::max_memory_mb, read::usize)
          .key("max_entry_size_kb", &C::max_entry_size_kb, read::usize)
          .key("eviction_policy", &C::eviction_policy, read::text)
          .key("error_ttl_5xx_secs", &C::error_ttl_5xx_secs, read::u64)
          .key("error_ttl_timeout_secs", &C::error_ttl_timeout_secs, read::u64)
          .key("error_ttl_connection_secs", &C::error_ttl_connection_secs, read::u64)
          .key("normalized_matching", &C::normalized_matching, read::boolean)
          .key("per_upstream", &C::per_upstream, read::record<PerUpstreamCacheConfig>)
          .key("semantic", &C::semantic, read::record<SemanticCacheSettingsConfig>);
  return decl.read(v);
}

std::optional<std::string> ProxyCacheConfig::validate() const {
  if (eviction_policy && !parse_eviction_policy(*eviction_policy)) {
    return "cache.eviction_policy '" + *eviction_policy + "' invalid, expected one of: lru, lfu, ttl_first";
  }
  // Only an explicit zero is rejected; an absent size is not checked.
  if (max_entry_size_kb && *max_entry_size_kb == 0) return std::string("cache.max_entry_size_kb must be > 0");
  if (per_upstream.max_entries_per_upstream && *per_upstream.max_entries_per_upstream == 0) {
    return std::string("cache.per_upstream.max_entries_per_upstream must be > 0");
  }
  if (semantic.similarity_threshold) {
    const float t = *semantic.similarity_threshold;
    // Written as !(in range) so that NaN, which fails both comparisons, is rejected too.
    if (!(t >= 0.0f && t <= 1.0f)) {
      return "cache.semantic.similarity_threshold must be in [0.0, 1.0], got " + format_shortest(t);
    }
    const float floor = SemanticCacheSettingsConfig::kSafeFloor;
    // The floor applies only when enabled is explicitly true and allow_unsafe_threshold is not.
    // E.g. 0.8 with enabled = true fails, 0.8 with enabled absent passes, and exactly 0.85 passes
    // because the comparison is strict.
    if (semantic.enabled.value_or(false) && t < floor && !semantic.allow_unsafe_threshold.value_or(false)) {
      return "cache.semantic.similarity_threshold " + format_shortest(t) + " is below the safe floor " +
             format_shortest(floor) +
             ". Below this, ostrale shows false-hit 34\u201388%. Set allow_unsafe_threshold = true to override "
             "(discouraged).";
    }
  }
  return std::nullopt;
}

std::uint64_t ProxyCacheConfig::max_memory_bytes() const {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // An absent max_memory_mb falls back to kDefaultMaxMemoryMb; e.g. 256 gives 256 * 1048576 =
  // 268435456 bytes.
  const std::uint64_t mb = max_memory_mb.value_or(kDefaultMaxMemoryMb);
  // Comparing against max / kMiB before multiplying keeps the product from wrapping; any mb above
  // that bound returns the 64-bit maximum instead.
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
  return mb * kMiB;
}

}  // namespace quorvane::config
