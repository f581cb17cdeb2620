/*
 * Tests how load_config_text checks named contexts and projects them into the effective
 * ProxyConfig. Each case feeds TOML text through the loader. failure_of reduces the result to
 * "<ok>" or the first error text, and effective returns the projected record. The cases pin down
 * the order the checks run in and how context legs merge over [upstreams] resources. They also
 * cover which context wins when several name one resource, how the default context and [server]
 * replace [proxy] settings, where agents come from, and that printed records hide credentials.
 */
#include "config/projection.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/load.h"

namespace quorvane::config {
namespace {

// Two resources and a default context using one of them; cases add to it.
constexpr const char* kBase =
    "[upstreams.a]\nurl = \"http://a\"\ntimeout_secs = 60\nsearch_fields = [\"title\"]\nweight = 2\n"
    "[upstreams.b]\nurl = \"http://b\"\n"
    "[contexts.main]\ndefault = true\n[[contexts.main.upstreams]]\nref = \"a\"\n";

// Reduces a load result to one comparable string: "<ok>" on success, otherwise the full error
// text, which carries the "Config validation error: " prefix for validation failures.
std::string failure_of(const std::string& text) {
  auto r = load_config_text(text);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// A text that fails to load records a test failure but still yields a default ProxyConfig, so the
// callers' ASSERT_EQ on sizes stops the test instead of reading an empty result.
ProxyConfig effective(const std::string& text) {
  auto r = load_config_text(text);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value().effective : ProxyConfig{};
}

// Only the first failure is reported. Where a case breaks two rules, its message shows which check
// runs first: the default-count check fires before the missing-legs check on context 'x'.
TEST(NamedContextChecks, FirstFailureMessages) {
  const std::string base = kBase;
  const std::string v = "Config validation error: ";
  // Traced examples: resource 'n' has an index but no url, and its leg adds none, so the merged
  // leg fails. A leg's url = "" replaces resource b's url and is then refused as ''. A disabled
  // [[proxy.upstreams]] entry with an ftp URL is still checked.
  const std::pair<std::string, std::string> cases[] = {
      {base, "<ok>"},
      // Without contexts nothing of [upstreams] is looked at.
      {"[upstreams.a]\nurl = \"ftp://a\"\n", "<ok>"},
      {"[contexts.c]\ndefault = true\n", v + "contexts defined but [upstreams] is empty"},
      {base + "[contexts.other]\ndefault = false\n[[contexts.other.upstreams]]\nref = \"b\"\n", "<ok>"},
      {"[upstreams.a]\nurl = \"http://a\"\n[contexts.x]\n[contexts.y]\ndefault = false\n",
       v + "contexts: exactly one context must have default = true"},
      {base + "[contexts.z]\ndefault = true\n", v + "contexts: only one context may have default = true"},
      {base + "[upstreams.c]\nurl = \"HTTP://c\"\n",
       v + "upstream 'c': URL must start with http(s):// or postgres(ql)://, got 'HTTP://c'"},
      {base + "[upstreams.p]\ntype = \"pgvector\"\n",
       v + "upstreams.p: upstream 'p': pgvector upstream requires 'table' field"},
      {base + "[embedders.e]\nprovider = \"\"\n", v + "embedders.e: provider must not be empty"},
      {base + "[[contexts.main.upstreams]]\nref = \"zz\"\n",
       v + "context 'main': upstream ref 'zz' not found in [upstreams]"},
      {base + "[upstreams.n]\nindex = \"i\"\n[[contexts.main.upstreams]]\nref = \"n\"\n",
       v + "upstream resource 'n': url required after leg merge"},
      {base + "[[contexts.main.upstreams]]\nref = \"b\"\nurl = \"\"\n",
       v + "upstream 'b': URL must start with http(s):// or postgres(ql)://, got ''"},
      {base + "[[contexts.main.upstreams]]\nref = \"b\"\nquery_mode = \"fast\"\n",
       v + "upstream 'b': invalid query_mode 'fast', expected one of: text_native, vector_only, unknown"},
      {base + "[contexts.main.embedder]\nref = \"e\"\n", v + "context 'main': embedder ref 'e' not found in [embedders]"},
      {base + "[contexts.empty]\n", v + "context 'empty': at least one upstream leg required"},
      {base + "[[contexts.main.upstreams]]\nref = \"b\"\ntimeout_secs = 301\n",
       v + "context 'main': leg 'b': timeout_secs must be 1..=300, got 301"},
      {base + "[contexts.main.scope]\nmode = \"sideways\"\n",
       v + "context 'main': scope: scope.mode 'sideways' invalid, expected one of: filter, rerank, boost"},
      {base + "[contexts.main.cache]\nmax_entries = 0\n", v + "context 'main': cache.max_entries must be > 0"},
      {base + "[[agents]]\nid = \"\"\napi_key = \"k\"\n", v + "agent id must not be empty"},
      {base + "[[agents]]\nid = \"ag\"\napi_key = \"k\"\nallowed_contexts = [\"main\", \"Main\"]\n",
       v + "agent 'ag': allowed_contexts entry 'Main' not found in [contexts]"},
      {base + "[[agents]]\nid = \"ag\"\napi_key = \"k\"\ndefault_context = \"nope\"\n",
       v + "agent 'ag': default_context 'nope' not found in [contexts]"},
      // Top-level agents take the place of [[proxy.agents]] for the checks.
      {base + "[[agents]]\nid = \"ag\"\napi_key = \"k\"\n[[proxy.agents]]\nid = \"\"\napi_key = \"k\"\n", "<ok>"},
      {base + "[[proxy.agents]]\nid = \"\"\napi_key = \"k\"\n", v + "agent id must not be empty"},
      // Without contexts no agent check runs.
      {"[[proxy.agents]]\nid = \"\"\napi_key = \"k\"\n", "<ok>"},
      // [[proxy.upstreams]] are checked before any projection replaces them.
      {base + "[[proxy.upstreams]]\nid = \"x\"\nurl = \"ftp://x\"\nenabled = false\n",
       v + "upstream 'x': URL must start with http(s):// or postgres(ql)://, got 'ftp://x'"},
  };
  // Streaming text into the expectation prints the whole input when a message differs.
  for (const auto& [text, message] : cases) EXPECT_EQ(failure_of(text), message) << text;
}

TEST(NamedContextProjection, LegsMergeOverResources) {
  const std::string base = kBase;
  auto p = effective(base + "[[contexts.main.upstreams]]\nref = \"b\"\nsearch_fields = []\n"
                            "[[contexts.main.upstreams]]\nref = \"a\"\nweight = 9\n");
  // The main context holds three legs: a from kBase, then b, then a again. Resource a keeps a
  // single endpoint at its first position, so the order is a then b.
  ASSERT_EQ(p.upstreams.size(), 2u);
  EXPECT_EQ(p.upstreams[0].id, "a");
  EXPECT_EQ(p.upstreams[0].url, "http://a");
  EXPECT_EQ(p.upstreams[0].timeout_secs, 60u);
  EXPECT_EQ(p.upstreams[0].weight, 2u);  // the first leg naming a wins
  EXPECT_EQ(p.upstreams[0].search_fields, std::vector<std::string>{"title"});
  EXPECT_EQ(p.upstreams[1].id, "b");

  // A leg value replaces the resource value field by field. timeout_secs 5 beats 60, and an empty
  // search_fields list empties the resource's ["title"] rather than falling back to it. url, which
  // the leg leaves unset, comes from the resource.
  auto q = effective(
      "[upstreams.a]\nurl = \"http://a\"\ntimeout_secs = 60\nsearch_fields = [\"title\"]\n"
      "[contexts.main]\ndefault = true\n[[contexts.main.upstreams]]\nref = \"a\"\ntimeout_secs = 5\n"
      "search_fields = []\n");
  ASSERT_EQ(q.upstreams.size(), 1u);
  EXPECT_EQ(q.upstreams[0].timeout_secs, 5u);
  EXPECT_EQ(q.upstreams[0].url, "http://a");
  EXPECT_TRUE(q.upstreams[0].search_fields.empty());

  // A pgvector resource whose leg adds the table passes.
  EXPECT_EQ(failure_of("[upstreams.p]\nurl = \"postgres://p\"\nupstream_type = \"pgvector\"\ntable = \"t\"\n"
                       "[contexts.c]\ndefault = true\n[[contexts.c.upstreams]]\nref = \"p\"\n"),
            "<ok>");
}

TEST(NamedContextProjection, SameRefInSeveralContextsTakesTheFirstContextByName) {
  // "alpha" sorts before "zeta" whatever the file order, so its weight is the one kept.
  auto p = effective(
      "[upstreams.a]\nurl = \"http://a\"\n"
      "[contexts.zeta]\ndefault = true\n[[contexts.zeta.upstreams]]\nref = \"a\"\nweight = 1\n"
      "[contexts.alpha]\n[[contexts.alpha.upstreams]]\nref = \"a\"\nweight = 7\n");
  // Context alpha is not the default, yet its leg still feeds the effective pool, merged into the
  // single endpoint for a.
  ASSERT_EQ(p.upstreams.size(), 1u);
  EXPECT_EQ(p.upstreams[0].weight, 7u);
}

TEST(NamedContextProjection, DefaultContextAndServerOverProxy) {
  const std::string base = kBase;
  const std::string proxy =
      "[proxy]\nlisten = \"p\"\nupstream_url = \"http://legacy\"\nfresh_duration_secs = 11\nmax_entries = 5\n"
      "[proxy.cascade]\nenabled = false\n[proxy.cache]\neviction_policy = \"lru\"\nmax_memory_mb = 64\n"
      "[proxy.scope]\nseeds = [\"x\"]\n[server]\nlisten = \"s\"\n";

  // No contexts: [server] is ignored, the legacy URL is promoted and stays set.
  auto plain = effective(proxy);
  // Without contexts, listen comes from [proxy], and the legacy upstream_url becomes a one-entry
  // pool named "default".
  EXPECT_EQ(plain.listen, "p");
  ASSERT_EQ(plain.upstreams.size(), 1u);
  EXPECT_EQ(plain.upstreams[0].id, "default");
  EXPECT_EQ(plain.upstream_url, "http://legacy");
  // With no context to replace it, the [proxy.cascade] value is kept as written.
  EXPECT_FALSE(plain.cascade.enabled);

  // "aaa" is walked first but is not the default context: only its legs reach the record.
  auto p = effective(proxy + base + "[contexts.main.cache]\nmax_memory_mb = 32\neviction_policy = \"random\"\n" +
                     "[contexts.aaa.cache]\nmax_memory_mb = 1\n[[contexts.aaa.upstreams]]\nref = \"b\"\n");
  // Once contexts exist, [server] listen "s" replaces [proxy] listen "p".
  EXPECT_EQ(p.listen, "s");
  ASSERT_EQ(p.upstreams.size(), 2u);
  // Contexts are walked by name, so aaa's leg b comes before main's leg a, even though aaa is not
  // the default.
  EXPECT_EQ(p.upstreams[0].id, "b");
  EXPECT_EQ(p.upstreams[1].id, "a");
  // With contexts present, the legacy upstream_url is cleared instead of promoted.
  EXPECT_EQ(p.upstream_url, std::nullopt);
  EXPECT_TRUE(p.cascade.enabled);  // the context's cascade as read, with its reader defaults
  // Scope comes from the default context, which sets none, so the [proxy.scope] seeds are dropped.
  EXPECT_EQ(p.scope, ProxyScopeConfig{});
  // The cache follows main, the default context (32), not aaa (1).
  EXPECT_EQ(p.cache.max_memory_mb, 32u);
  EXPECT_EQ(p.cache.eviction_policy, "random");  // the [proxy.cache] checks ran before
  // Keys that the contexts do not cover keep their [proxy] values.
  EXPECT_EQ(p.fresh_duration_secs, 11u);
  EXPECT_EQ(p.max_entries, 5u);
}

TEST(NamedContextProjection, AgentsFromTheTopLevelWhenGiven) {
  const std::string base = kBase;
  const std::string proxy_agent = "[[proxy.agents]]\nid = \"p\"\napi_key = \"k\"\n";
  // With only [[proxy.agents]] given, that list is used.
  auto only_proxy = effective(base + proxy_agent);
  ASSERT_EQ(only_proxy.agents.size(), 1u);
  EXPECT_EQ(only_proxy.agents[0].id, "p");
  // A top-level [[agents]] list replaces the proxy list rather than being appended to it: only "t"
  // remains.
  auto top = effective(base + proxy_agent + "[[agents]]\nid = \"t\"\napi_key = \"k\"\n");
  ASSERT_EQ(top.agents.size(), 1u);
  EXPECT_EQ(top.agents[0].id, "t");
  // Without contexts the top-level list reaches nothing.
  auto none = effective(proxy_agent + "[[agents]]\nid = \"t\"\napi_key = \"k\"\n");
  // Without contexts the proxy list is kept and the top-level one is dropped.
  ASSERT_EQ(none.agents.size(), 1u);
  EXPECT_EQ(none.agents[0].id, "p");
}

TEST(NamedContextProjection, DebugTextHoldsNoCredential) {
  auto r = load_config_text(
      "[proxy]\napi_key = \"sekret-proxy\"\nupstream_url = \"https://alice:sekret-url@h/x\"\n"
      "[upstreams.a]\nurl = \"http://bob:sekret-res@a\"\napi_key = \"sekret-res-key\"\n"
      "[embedders.e]\napi_key = \"sekret-emb\"\n"
      "[contexts.c]\ndefault = true\nembedder = { ref = \"e\" }\n[[contexts.c.upstreams]]\nref = \"a\"\n"
      "api_key = \"sekret-leg\"\n[[agents]]\nid = \"ag\"\napi_key = \"sekret-agent\"\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& file = r.value().file;
  // Resolves the same maps the loader read. Index [0] is the only context, c, and its embedder
  // pointer is dereferenced because the context names embedder e.
  auto resolved = resolve_contexts(file.upstreams, file.embedders, file.contexts);
  ASSERT_TRUE(resolved.ok());
  std::ostringstream os;
  // Five records are streamed. The check below requires that no output contains any "sekret"
  // value, whether it came from an api_key or from a password in a URL.
  os << r.value().effective << file.proxy << file.upstreams.at("a") << resolved.value()[0].legs[0]
     << *resolved.value()[0].embedder;
  EXPECT_EQ(os.str().find("sekret"), std::string::npos) << os.str();
  // A redacted key still shows its name, so the field's presence stays visible.
  EXPECT_NE(os.str().find("api_key=<redacted>"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::config
