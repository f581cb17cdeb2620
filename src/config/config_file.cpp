/*
 * Reads a parsed TOML document into a ConfigFile by declaring each of the thirteen top-level keys
 * once, with the member it fills and the reader that converts its value. Nested tables go to each
 * record type's own deserialize through read::record, and tables of named entries go through
 * read::map. Reading only fills fields; checks such as refusing llm come later, in loading.
 */
#include "config/config_file.h"

namespace quorvane::config {

ReadResult<ConfigFile> ConfigFile::deserialize(const toml::Value& root) {
  using C = ConfigFile;
  // Built once, on the first call, as a function-local static and reused for every later document.
  // llm is kept as a raw value by read::any, so loading can see that it is present and refuse it.
  static const RecordDecl<C> decl = RecordDecl<C>("ConfigFile")
                                        .key("llm", &C::llm, read::any)
                                        .key("packages", &C::packages, read::map(read::record<PackageEntry>))
                                        .key("registries", &C::registries, read::map(read::text))
                                        .key("search", &C::search, read::record<SearchConfig>)
                                        .key("embedding", &C::embedding, read::record<EmbeddingConfig>)
                                        .key("web", &C::web, read::record<WebConfig>)
                                        .key("proxy", &C::proxy, read::record<ProxyConfig>)
                                        .key("context", &C::context, read::record<ContextConfig>)
                                        .key("server", &C::server, read::record<ServerConfig>)
                                        .key("upstreams", &C::upstreams, read::map(read::record<UpstreamResourceConfig>))
                                        .key("embedders", &C::embedders, read::map(read::record<EmbedderResourceConfig>))
                                        .key("contexts", &C::contexts, read::map(read::record<NamedContextConfig>))
                                        .key("agents", &C::agents, read::list(read::record<AgentConfig>));
  return decl.read(root);
}

}  // namespace quorvane::config
