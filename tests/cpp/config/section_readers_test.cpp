// Reading the section records from TOML text: second names and their clashes, reader
// defaults, absent versus empty, the array form and the custom readers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "config/cache_config.h"
#include "config/cascade_config.h"
#include "config/context_config.h"
#include "config/federated_config.h"
#include "config/retry_config.h"
#include "config/scope_config.h"
#include "config/toml.h"

namespace quorvane::config {
namespace {

// Reads the value of key `t` of a one-line document as T.
template <class T>
ReadResult<T> read_t(std::string_view doc) {
  auto parsed = toml::parse(doc);
  if (!parsed) return err(ReadError{"unparsable test document: " + parsed.error().message, std::nullopt, {}});
  const toml::Value* v = parsed->find("t");
  if (v == nullptr) return err(ReadError{"test document has no key t", std::nullopt, {}});
  return T::deserialize(*v);
}

template <class T>
T ok(std::string_view doc) {
  auto r = read_t<T>(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : T{};
}

struct Failure {
  const char* doc;
  std::string message;
};

template <class T>
void expect_failures(const std::vector<Failure>& cases) {
  for (const Failure& c : cases) {
    auto r = read_t<T>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
  }
}

TEST(ScopeReader, SecondNamesAndClashes) {
  EXPECT_EQ(ok<ProxyScopeConfig>(R"(t = {phrases = ["a", "b"]})"), ok<ProxyScopeConfig>(R"(t = {seeds = ["a", "b"]})"));
  const auto s = ok<ProxyScopeConfig>(
      R"(t = {min_similarity = 0.3, scope_weight = 1, weighted_phrases = [{text = "x", min_similarity = 0.9}]})");
  EXPECT_EQ(s.min_seed_similarity, 0.3f);
  EXPECT_EQ(s.seed_weight, 1.0f);
  EXPECT_EQ(s.weighted_phrases, (std::vector<WeightedPhrase>{{"x", 1.0f, 0.9f}}));
  expect_failures<ProxyScopeConfig>({
      {R"(t = {seeds = ["a"], phrases = ["b"]})", "duplicate field `seeds`"},
      {R"(t = {min_similarity = 0.1, min_seed_similarity = 0.2})", "duplicate field `min_seed_similarity`"},
      {R"(t = {seed_weight = 0.1, scope_weight = 0.2})", "duplicate field `seed_weight`"},
      {R"(t = 5)", "invalid type: integer `5`, expected struct ProxyScopeConfig"},
      {R"(t = {weighted_phrases = 5})", "invalid type: integer `5`, expected a sequence"},
  });
}

TEST(ScopeReader, PhrasesAndEmbedBand) {
  EXPECT_EQ(ok<ProxyScopeConfig>(R"(t = {weighted_phrases = [["a", 2.0]]})").weighted_phrases,
            (std::vector<WeightedPhrase>{{"a", 2.0f, std::nullopt}}));
  EXPECT_EQ(ok<ProxyScopeConfig>(R"(t = {weighted_phrases = [["a"], {text = "b"}]})").weighted_phrases,
            (std::vector<WeightedPhrase>{{"a", 1.0f, std::nullopt}, {"b", 1.0f, std::nullopt}}));
  EXPECT_EQ(ok<ProxyScopeConfig>(R"(t = {embed_band = [0.1, 0.5, 0.9]})").embed_band, (EmbedBand{0.1f, 0.5f}));
  EXPECT_EQ(ok<ProxyScopeConfig>(R"(t = {})"), ProxyScopeConfig{});
  expect_failures<ProxyScopeConfig>({
      {R"(t = {weighted_phrases = [{weight = 1.0}]})", "missing field `text`"},
      {R"(t = {weighted_phrases = [[]]})", "invalid length 0, expected struct WeightedPhrase with 3 elements"},
      {R"(t = {embed_band = [0.1]})", "invalid length 1, expected an array of length 2"},
      {R"(t = {embed_band = "x"})", R"(invalid type: string "x", expected an array of length 2)"},
      {R"(t = {embed_band = [0.1, true]})", "invalid type: boolean `true`, expected f32"},
  });
}

TEST(CascadeReader, DefaultsAndFusionMethod) {
  const CascadeConfig defaults = ok<CascadeConfig>("t = {}");
  EXPECT_EQ(defaults, CascadeConfig{});
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.min_score_threshold, 0.7f);
  EXPECT_EQ(defaults.cascade_timeout_ms, 30000u);
  EXPECT_EQ(defaults.rrf_k, 60u);
  EXPECT_EQ(ok<CascadeConfig>("t = []"), CascadeConfig{});
  EXPECT_EQ(ok<CascadeConfig>(R"(t = {fusion_method = "rrf", rrf_k = 0})").fusion_method, FusionMethod::Rrf);
  EXPECT_EQ(ok<CascadeConfig>("t = {fusion_method = {rrf = {}}}").fusion_method, FusionMethod::Rrf);
  EXPECT_EQ(ok<CascadeConfig>("t = {fusion_method = {none = []}}").fusion_method, FusionMethod::None);
  EXPECT_EQ(ok<CascadeConfig>("t = [false, 0.5]").enabled, false);
  expect_failures<CascadeConfig>({
      {R"(t = {fusion_method = "RRF"})", "unknown variant `RRF`, expected `none` or `rrf`"},
      {R"(t = {fusion_method = {fuse = {}}})", "unknown variant `fuse`, expected `none` or `rrf`"},
      {"t = {fusion_method = {}}", "wanted exactly 1 element, found 0 elements"},
      {"t = {fusion_method = {rrf = {}, none = {}}}", "wanted exactly 1 element, more than 1 element"},
      {"t = {fusion_method = 1}", "wanted string or table"},
      {"t = {fusion_method = {rrf = {a = 1}}}", "expected empty table"},
      {"t = {fusion_method = {rrf = [1]}}", "expected empty array"},
      {"t = {fusion_method = {rrf = 1}}", "expected table, found integer"},
      {"t = {rrf_k = -1}", "invalid value: integer `-1`, expected u32"},
      {"t = {rrf_k = 4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"t = 1.5", "invalid type: floating point `1.5`, expected struct CascadeConfig"},
  });
}

TEST(FederatedReader, AbsentStaysAbsent) {
  EXPECT_EQ(ok<FederatedConfig>("t = {}"), FederatedConfig{});
  const auto f = ok<FederatedConfig>("t = [true, 5]");
  EXPECT_EQ(f.enabled, true);
  EXPECT_EQ(f.min_local_results, 5u);
  EXPECT_EQ(f.merge_mode, std::nullopt);
}

TEST(ContextReader, AbsentVersusEmptyAndDefaults) {
  const auto c = ok<NamedContextConfig>("t = {}");
  EXPECT_EQ(c.is_default, std::nullopt);
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_EQ(c.embedder, std::nullopt);
  EXPECT_EQ(c.cache, ContextCacheConfig{});
  EXPECT_EQ(c.scope, ProxyScopeConfig{});
  EXPECT_EQ(c.cascade, CascadeConfig{});
  EXPECT_EQ(c.federated, FederatedConfig{});
  EXPECT_EQ(ok<NamedContextConfig>("t = {cascade = {}}"), c);
  EXPECT_EQ(ok<NamedContextConfig>("t = {default = false}").is_default, false);
  EXPECT_TRUE(ok<NamedContextConfig>(R"(t = {upstream = [{ref = "a"}]})").upstreams.empty());

  const auto legs = ok<NamedContextConfig>(
                        R"(t = {upstreams = [{ref = "a", search_fields = [], upstream_type = "qdrant", collection = "c"},)"
                        R"( ["b"]]})")
                        .upstreams;
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].search_fields, std::vector<std::string>{});
  EXPECT_EQ(legs[0].type, "qdrant");
  EXPECT_EQ(legs[0].index, "c");
  EXPECT_EQ(legs[1].ref, "b");
  EXPECT_EQ(legs[1].search_fields, std::nullopt);
}

TEST(ContextReader, Failures) {
  expect_failures<NamedContextConfig>({
      {R"(t = {upstreams = [{ref = "a", type = "x", upstream_type = "y"}]})", "duplicate field `type`"},
      {R"(t = {upstreams = [{ref = "a", index = "x", collection = "y"}]})", "duplicate field `index`"},
      {R"(t = {upstreams = [{url = "http://x"}]})", "missing field `ref`"},
      {R"(t = {embedder = {model = "m"}})", "missing field `ref`"},
      {R"(t = {upstreams = [[]]})", "invalid length 0, expected struct ContextLegConfig with 21 elements"},
      {R"(t = {embedder = []})", "invalid length 0, expected struct ContextEmbedderConfig with 6 elements"},
      {R"(t = {upstreams = {ref = "a"}})", "invalid type: map, expected a sequence"},
      {R"(t = {upstreams = [{ref = "a", weight = -1}]})", "invalid value: integer `-1`, expected u32"},
      {R"(t = 5)", "invalid type: integer `5`, expected struct NamedContextConfig"},
  });
  auto parsed = toml::parse(R"(contexts = [{}])");
  ASSERT_TRUE(parsed.ok());
  auto as_array = deserialize_contexts(*parsed->find("contexts"));
  ASSERT_FALSE(as_array.ok());
  EXPECT_EQ(as_array.error().message, "invalid type: sequence, expected a map");
}

TEST(AgentReader, DefaultsAndRequiredKeys) {
  const auto a = ok<AgentConfig>(R"(t = {id = "bot", api_key = "k"})");
  EXPECT_EQ(a, (AgentConfig{"bot", "k", std::nullopt, {}, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(ok<AgentConfig>(R"(t = ["bot", "k"])"), a);
  EXPECT_FALSE(ok<AgentConfig>(R"(t = {id = "bot", api_key = "k", enabled = false, role = "x"})").enabled);
  expect_failures<AgentConfig>({
      {R"(t = {})", "missing field `id`"},
      {R"(t = {id = "bot"})", "missing field `api_key`"},
      {R"(t = ["bot"])", "invalid length 1, expected struct AgentConfig with 7 elements"},
      {R"(t = {id = "bot", api_key = "k", rate_limit_rps = 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  });
}

TEST(CacheReader, NestedTablesAndTypes) {
  const auto c = ok<ProxyCacheConfig>("t = {semantic = {similarity_threshold = 0, enabled = true}}");
  EXPECT_EQ(c.semantic.similarity_threshold, 0.0f);
  EXPECT_EQ(c.per_upstream, PerUpstreamCacheConfig{});
  EXPECT_EQ(ok<ProxyCacheConfig>("t = {}"), ProxyCacheConfig{});
  expect_failures<ProxyCacheConfig>({
      {"t = 5", "invalid type: integer `5`, expected struct ProxyCacheConfig"},
      {"t = {semantic = 1}", "invalid type: integer `1`, expected struct SemanticCacheSettingsConfig"},
  });
  EXPECT_TRUE(std::isnan(*ok<ProxyRetryConfig>("t = {backoff_multiplier = nan}").backoff_multiplier));
}

}  // namespace
}  // namespace quorvane::config
