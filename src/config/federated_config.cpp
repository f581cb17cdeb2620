/*
 * Reads federation settings and interprets merge_mode in two ways. federation_strategy_of maps the
 * word leniently to a strategy, while validate accepts only the four canonical words; both compare
 * the lower-cased text.
 */
#include "config/federated_config.h"

#include "common/unicode.h"

namespace quorvane::config {

FederationStrategy federation_strategy_of(const std::optional<std::string>& merge_mode) {
  // An absent mode and any unmatched word both give LocalOnlyFallback. The word
  // local_only_fallback itself reaches that result only through the final return, so "Locall" is
  // read the same way without complaint.
  if (!merge_mode) return FederationStrategy::LocalOnlyFallback;
  const std::string w = unicode::to_lower(*merge_mode);
  if (w == "local_priority" || w == "local") return FederationStrategy::LocalPriority;
  if (w == "remote_priority" || w == "remote") return FederationStrategy::RemotePriority;
  if (w == "interleave" || w == "blend" || w == "merge") return FederationStrategy::Interleave;
  return FederationStrategy::LocalOnlyFallback;
}

ReadResult<FederatedConfig> FederatedConfig::deserialize(const toml::Value& v) {
  using F = FederatedConfig;
  static const RecordDecl<F> decl =
      RecordDecl<F>("FederatedConfig")
          .key("enabled", &F::enabled, read::boolean)
          .key("min_local_results", &F::min_local_results, read::usize)
          .key("min_local_confidence", &F::min_local_confidence, read::f32)
          .key("fallback_on_empty", &F::fallback_on_empty, read::boolean)
          .key("fallback_on_low_confidence", &F::fallback_on_low_confidence, read::boolean)
          .key("merge_mode", &F::merge_mode, read::text)
          .key("max_merged_results", &F::max_merged_results, read::usize);
  return decl.read(v);
}

std::optional<std::string> FederatedConfig::validate() const {
  // The range is written as a negation so that NaN, which fails both comparisons, is rejected. For
  // example, 1.2 and NaN fail, while 0.0 and 1.0 pass.
  if (min_local_confidence && !(*min_local_confidence >= 0.0f && *min_local_confidence <= 1.0f)) {
    return std::string("federated.min_local_confidence must be between 0.0 and 1.0");
  }
  if (merge_mode) {
    // The validator knows only the four canonical words; the aliases are the engine's leniency.
    const std::string w = unicode::to_lower(*merge_mode);
    if (w != "local_only_fallback" && w != "local_priority" && w != "remote_priority" && w != "interleave") {
      return "federated.merge_mode '" + *merge_mode +
             "' invalid, expected one of: local_only_fallback, local_priority, remote_priority, interleave";
    }
  }
  // Zero is refused for both counts, while absent keys leave the engine defaults of 10 merged and
  // 3 local results. Because the first failure returns at once, a bad confidence hides any later
  // bad merge_mode or count.
  if (max_merged_results && *max_merged_results == 0) {
    return std::string("federated.max_merged_results must be > 0");
  }
  if (min_local_results && *min_local_results == 0) {
    return std::string("federated.min_local_results must be > 0");
  }
  return std::nullopt;
}

}  // namespace quorvane::config
