/*
 * Reads and checks the scope section: weighted phrases, plain seed texts, a mode word, similarity
 * and weight fractions, and an embedding band written as a two-number array. Reading checks only
 * types and shapes; validate afterwards checks the mode word, the unit ranges and each phrase, and
 * returns the first failure. The mode word is turned into a ScopeMode separately, and
 * scope_mode_or_default falls back to Filter. effective_phrases prefers the explicit weighted
 * phrases and otherwise turns each non-empty seed into a phrase of weight 1.
 */
#include "config/scope_config.h"

#include <cmath>

#include "common/unicode.h"

namespace quorvane::config {
namespace {

// NaN compares false both ways, so it fails every range.
bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

// An absent value counts as in range.
bool out_of_unit_range(const std::optional<float>& v) { return v && !in_unit_range(*v); }

// Gives EmbedBand::deserialize the value_type and call operator that RecordDecl::key needs.
struct EmbedBandReader {
  using value_type = EmbedBand;
  ReadResult<EmbedBand> operator()(const toml::Value& v) const { return EmbedBand::deserialize(v); }
};

}  // namespace

ReadResult<WeightedPhrase> WeightedPhrase::deserialize(const toml::Value& v) {
  static const RecordDecl<WeightedPhrase> decl = RecordDecl<WeightedPhrase>("WeightedPhrase")
                                                     .key("text", &WeightedPhrase::text, read::text)
                                                     .required()
                                                     .key("weight", &WeightedPhrase::weight, read::f32)
                                                     .key("min_similarity", &WeightedPhrase::min_similarity, read::f32);
  return decl.read(v);
}

ReadResult<std::vector<WeightedPhrase>> deserialize_weighted_phrases(const toml::Value& v) {
  return read::list(read::record<WeightedPhrase>)(v);
}

ReadResult<EmbedBand> EmbedBand::deserialize(const toml::Value& v) {
  constexpr std::string_view kExpected = "an array of length 2";
  if (auto o = reading::overflow_of(v)) return err(std::move(*o));
  if (v.kind != toml::Kind::Array) return err(reading::invalid_type(v, kExpected));
  // Arrays longer than two are accepted, and their extra elements are only walked for overflow:
  // [0.2, 0.8, 5] reads as the band 0.2 to 0.8.
  if (v.array.size() < 2) {
    return err(reading::custom(v, "invalid length " + std::to_string(v.array.size()) + ", expected " +
                                      std::string(kExpected)));
  }
  // The low end is read before the high end, so a bad first element is reported first; neither
  // failure carries an index in key_path.
  auto low = read::f32(v.array[0]);
  if (!low) return err(std::move(low).error());
  auto high = read::f32(v.array[1]);
  if (!high) return err(std::move(high).error());
  for (std::size_t i = 2; i < v.array.size(); ++i) {
    if (auto o = reading::find_overflow(v.array[i])) return err(std::move(*o));
  }
  return EmbedBand{*low, *high};
}

ReadResult<ProxyScopeConfig> ProxyScopeConfig::deserialize(const toml::Value& v) {
  using S = ProxyScopeConfig;
  static const RecordDecl<S> decl =
      RecordDecl<S>("ProxyScopeConfig")
          .key("weighted_phrases", &S::weighted_phrases, read::list(read::record<WeightedPhrase>))
          .key("seeds", &S::seeds, read::list(read::text))
          .alias("phrases")
          .key("mode", &S::mode, read::text)
          .key("min_seed_similarity", &S::min_seed_similarity, read::f32)
          .alias("min_similarity")
          .key("seed_weight", &S::seed_weight, read::f32)
          .alias("scope_weight")
          .key("query_prefix", &S::query_prefix, read::text)
          .key("lexical_weight", &S::lexical_weight, read::f32)
          .key("embed_band", &S::embed_band, EmbedBandReader{});
  return decl.read(v);
}

std::optional<ScopeMode> parse_scope_mode(std::string_view word) {
  // The word is compared in the form unicode::to_lower gives, so differently cased spellings of
  // the three words match.
  const std::string lower = unicode::to_lower(word);
  if (lower == "filter") return ScopeMode::Filter;
  if (lower == "rerank") return ScopeMode::Rerank;
  if (lower == "boost") return ScopeMode::Boost;
  return std::nullopt;
}

ScopeMode scope_mode_or_default(const std::optional<std::string>& word) {
  // An unrecognised word also yields Filter here, so only validate reports it.
  if (!word) return ScopeMode::Filter;
  return parse_scope_mode(*word).value_or(ScopeMode::Filter);
}

std::optional<std::string> ProxyScopeConfig::validate() const {
  if (mode && !parse_scope_mode(*mode)) {
    return "scope.mode '" + *mode + "' invalid, expected one of: filter, rerank, boost";
  }
  if (out_of_unit_range(min_seed_similarity)) {
    return std::string("scope.min_similarity / min_seed_similarity must be between 0.0 and 1.0");
  }
  if (out_of_unit_range(seed_weight)) {
    return std::string("scope.scope_weight / seed_weight must be between 0.0 and 1.0");
  }
  if (out_of_unit_range(lexical_weight)) {
    return std::string("scope.lexical_weight must be between 0.0 and 1.0");
  }
  if (embed_band) {
    // NaN ends fail through in_unit_range; equal ends pass the order check below.
    if (!in_unit_range(embed_band->low) || !in_unit_range(embed_band->high)) {
      return std::string("scope.embed_band values must be between 0.0 and 1.0");
    }
    if (embed_band->low > embed_band->high) return std::string("scope.embed_band lo must be <= hi");
  }
  for (std::size_t i = 0; i < weighted_phrases.size(); ++i) {
    const WeightedPhrase& p = weighted_phrases[i];
    const std::string at = "scope.weighted_phrases[" + std::to_string(i) + "]";
    // A text of only blanks fails after unicode::trim, unlike seeds, which effective_phrases
    // keeps.
    if (unicode::trim(p.text).empty()) return at + ".text must be non-empty";
    // -0.0 >= 0 holds, so negative zero passes.
    if (!std::isfinite(p.weight) || !(p.weight >= 0.0f)) return at + ".weight must be finite and >= 0";
    if (out_of_unit_range(p.min_similarity)) return at + ".min_similarity must be between 0.0 and 1.0";
  }
  return std::nullopt;
}

std::vector<WeightedPhrase> ProxyScopeConfig::effective_phrases() const {
  // Any weighted phrase makes the seeds be disregarded entirely.
  if (!weighted_phrases.empty()) return weighted_phrases;
  std::vector<WeightedPhrase> out;
  for (const std::string& seed : seeds) {
    // Only the empty text is skipped: a seed of blanks is still a phrase.
    if (!seed.empty()) out.push_back(WeightedPhrase{seed, 1.0f, std::nullopt});
  }
  return out;
}

}  // namespace quorvane::config
