#pragma once
// Topical scope of a context ([proxy.scope], [contexts.<name>.scope]): the phrases that say what
// the context is about and the numbers the scope ranker filters or re-scores results with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_reader.h"

namespace quorvane::config {

// One scope phrase with its own weight and, optionally, its own match threshold.
struct WeightedPhrase {
  std::string text;
  float weight = 1.0f;
  std::optional<float> min_similarity;  // absent: the scope's min_seed_similarity

  bool operator==(const WeightedPhrase&) const = default;
  static ReadResult<WeightedPhrase> deserialize(const toml::Value& v);
};

// Reads `weighted_phrases`: an array of phrase tables (or arrays), in file order.
ReadResult<std::vector<WeightedPhrase>> deserialize_weighted_phrases(const toml::Value& v);

// How the scope ranker applies the phrases; the numbers are what the engine holds.
enum class ScopeMode : std::uint8_t { Filter = 0, Rerank = 1, Boost = 2 };

// The mode word after full lower-casing; nothing for a word outside the set.
std::optional<ScopeMode> parse_scope_mode(std::string_view word);
// The engine's mode for a (validated) optional word: absent or unknown mean Filter.
ScopeMode scope_mode_or_default(const std::optional<std::string>& word);

// Band of lexical similarity, low inclusive to high exclusive, in which embedding similarity
// is blended in.
struct EmbedBand {
  float low = 0.0f;
  float high = 0.0f;

  bool operator==(const EmbedBand&) const = default;
  // An array whose first two values are low and high; further values are ignored.
  static ReadResult<EmbedBand> deserialize(const toml::Value& v);
};

struct ProxyScopeConfig {
  // Values the engine uses for keys left absent.
  static constexpr float kDefaultMinSeedSimilarity = 0.25f;
  static constexpr float kDefaultSeedWeight = 0.3f;
  static constexpr float kDefaultLexicalWeight = 0.5f;
  static constexpr EmbedBand kDefaultEmbedBand{0.1f, 0.55f};

  std::vector<WeightedPhrase> weighted_phrases;  // when not empty, seeds are not used
  std::vector<std::string> seeds;                // second name: phrases
  std::optional<std::string> mode;               // word of ScopeMode, compared lower-cased
  std::optional<float> min_seed_similarity;      // second name: min_similarity
  std::optional<float> seed_weight;              // second name: scope_weight
  std::optional<std::string> query_prefix;
  std::optional<float> lexical_weight;
  std::optional<EmbedBand> embed_band;

  bool operator==(const ProxyScopeConfig&) const = default;
  static ReadResult<ProxyScopeConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
  // The phrases the ranker works with: the weighted phrases, else one per non-empty seed.
  std::vector<WeightedPhrase> effective_phrases() const;
};

}  // namespace quorvane::config
