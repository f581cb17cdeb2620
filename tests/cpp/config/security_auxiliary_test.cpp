/*
 * Checks how config text for [proxy.security] and for the search, web and context sections loads.
 * Each table case runs a document through load_outcome and compares the exact message, or `<ok>`,
 * so the wording, the order in which faults are found and which odd values still pass are all
 * pinned down. The two value tests load with load_config_text and read the parsed ConfigFile
 * fields, and one of them also checks that streaming a SecurityConfig does not show the key.
 */
#include <gtest/gtest.h>

#include "load_outcome.h"

#include <sstream>
#include <string>

#include "config/auxiliary_config.h"
#include "config/load.h"
#include "config/security_config.h"


namespace quorvane::config {
namespace {

// Shorthand for the shared loader helper, so each case line stays short.
const auto outcome = testing::load_outcome;

TEST(SecuritySettings, LoadingMessages) {
  // Only an empty api_key is refused; a single space passes. Algorithm names must match exactly,
  // with no case folding or trimming. Zero rate limits pass. Empty arrays stand in for the
  // advanced and rate_limit sections. The last two cases fix the order in which sections are
  // checked: security before circuit_breaker, and cache before security.
  const std::pair<const char*, const char*> cases[] = {
      {"[proxy.security]\napi_key = \" \"\n[proxy.security.advanced]\nsignature_algorithm = \"blake3\"\n", "<ok>"},
      {"[proxy.security]\napi_key = \"\"\n", "Config validation error: security.api_key must not be empty"},
      {"[proxy.security]\napi_key = \"\"\nadvanced = { signature_algorithm = \"md5\" }\n",
       "Config validation error: security.api_key must not be empty"},
      {"[proxy.security.advanced]\nsignature_algorithm = \"HMAC-SHA256\"\nreplay_window_seconds = 0\n",
       "Config validation error: advanced.signature_algorithm 'HMAC-SHA256' invalid, expected one of: hmac-sha256, "
       "blake3"},
      {"[proxy.security.advanced]\nsignature_algorithm = \" blake3\"\n",
       "Config validation error: advanced.signature_algorithm ' blake3' invalid, expected one of: hmac-sha256, blake3"},
      {"[proxy.security.advanced]\nsignature_algorithm = \"hmac-sha256\"\n", "<ok>"},
      {"[proxy.security.advanced]\nenabled = false\nreplay_window_seconds = 0\n",
       "Config validation error: advanced.replay_window_seconds must be > 0"},
      {"[proxy.security.advanced]\nreplay_window_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[proxy.security.advanced]\ntls_pinning = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[proxy.security.rate_limit]\nrequests_per_second = 0\nburst_size = 0\n", "<ok>"},
      {"[proxy.security.rate_limit]\nburst_size = 1.0\n", "invalid type: floating point `1.0`, expected u32"},
      {"[proxy]\nsecurity = 1\n", "invalid type: integer `1`, expected struct SecurityConfig"},
      {"[proxy.security]\nadvanced = 5\n", "invalid type: integer `5`, expected struct AdvancedSecurityConfig"},
      {"[proxy.security]\nadvanced = []\nrate_limit = []\n", "<ok>"},
      {"[proxy.security]\napi_key = \"\"\n[proxy.circuit_breaker]\nfailure_threshold = 0\n",
       "Config validation error: security.api_key must not be empty"},
      {"[proxy.cache]\nmax_entry_size_kb = 0\n[proxy.security]\napi_key = \"\"\n",
       "Config validation error: cache.max_entry_size_kb must be > 0"},
  };
  // Each case is streamed with its text, so a failure names the document that caused it.
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text), message) << text;
}

TEST(SecuritySettings, ValuesAndDebugText) {
  // `advanced` is given as a positional array whose five items fill the struct's fields in order,
  // as the aggregate comparison below shows.
  auto r = load_config_text(
      "[proxy.security]\napi_key = \"sekrit-key\"\nrate_limit = { enabled = true }\n"
      "advanced = [true, \"blake3\", false, true, 30]\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const SecurityConfig& s = r.value().file.proxy.security;
  EXPECT_EQ(s.api_key, "sekrit-key");
  EXPECT_EQ(s.rate_limit.enabled, true);
  EXPECT_EQ(s.advanced, (AdvancedSecurityConfig{true, "blake3", false, true, 30}));
  EXPECT_EQ(signature_algorithms().parse("blake3"), SignatureAlgorithm::Blake3);

  std::ostringstream os;
  // The streamed form must show `api_key=<redacted>` and must hold no fragment of the real key.
  os << s;
  EXPECT_EQ(os.str().find("sekrit"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("api_key=<redacted>"), std::string::npos) << os.str();
}

TEST(AuxiliarySections, LoadingMessages) {
  // These sections are lax. An unknown merge_mode, zero limits, an out-of-range confidence, a
  // missing directory and unknown keys all load. Only type and sign errors fail.
  const std::pair<const char*, const char*> cases[] = {
      {"[search]\ndefault_limit = 0\nuse_hybrid = true\nauto_index_on_install = false\n", "<ok>"},
      {"[search]\ndefault_limit = -1\n", "invalid value: integer `-1`, expected usize"},
      {"[search]\nuse_hybrid = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[search.federated]\nmerge_mode = \"bogus\"\nmax_merged_results = 0\nmin_local_confidence = 7\n", "<ok>"},
      {"[search.federated]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"[web]\ncontent_dir = \"/does/not/exist\"\nauto_index = true\nunknown = 1\n", "<ok>"},
      {"[web]\ncontent_dir = 3\n", "invalid type: integer `3`, expected a string"},
      {"[context]\npaths = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
      {"[context]\npaths = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"[context]\nwarm_interval = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"[context]\nwarm_limit = -2\n", "invalid value: integer `-2`, expected usize"},
      {"search = 5\n", "invalid type: integer `5`, expected struct SearchConfig"},
      {"web = \"x\"\n", "invalid type: string \"x\", expected struct WebConfig"},
      {"context = true\n", "invalid type: boolean `true`, expected struct ContextConfig"},
      {"context = 2024-01-01\nweb = []\n", "<ok>"},
      // the first fault by key order: context < search < web
      {"[web]\nauto_index = 1\n[search]\nuse_hybrid = 1\n[context]\nwarm_limit = \"x\"\n",
       "invalid type: string \"x\", expected usize"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text), message) << text;
}

TEST(AuxiliarySections, Values) {
  // The web array has a third item beyond WebConfig's two fields, and the load still succeeds.
  // merge_mode is kept exactly as written, with no case check.
  auto r = load_config_text(
      "web = [true, \"docs\", 99]\n[context]\npaths = []\nwarm_interval = 5\n"
      "[search]\nfederated = { merge_mode = \"BLEND\" }\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const ConfigFile& f = r.value().file;
  EXPECT_EQ(f.web, (WebConfig{true, "docs"}));
  // An empty `paths` list is kept apart from an absent one, which stays nullopt, as the empty
  // document shows below.
  EXPECT_EQ(f.context.paths, std::vector<std::string>{});
  EXPECT_EQ(f.context.warm_interval, 5u);
  EXPECT_EQ(f.context.warm_limit, std::nullopt);
  EXPECT_EQ(f.search.federated.merge_mode, "BLEND");
  EXPECT_EQ(f.search.use_hybrid, std::nullopt);

  // An empty document loads to all defaults.
  auto empty = load_config_text("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().file.context.paths, std::nullopt);
  EXPECT_EQ(empty.value().file.search, SearchConfig{});
}

}  // namespace
}  // namespace quorvane::config
