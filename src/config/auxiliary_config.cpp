/*
 * Declares how the [search], [web] and [context] tables are read. Each deserialize builds its
 * RecordDecl once in a function-local static and passes the value to decl.read; no key here is
 * marked required.
 */
#include "config/auxiliary_config.h"

namespace quorvane::config {

ReadResult<SearchConfig> SearchConfig::deserialize(const toml::Value& v) {
  using S = SearchConfig;
  static const RecordDecl<S> decl = RecordDecl<S>("SearchConfig")
                                        .key("use_hybrid", &S::use_hybrid, read::boolean)
                                        .key("default_limit", &S::default_limit, read::usize)
                                        .key("auto_index_on_install", &S::auto_index_on_install, read::boolean)
                                        .key("federated", &S::federated, read::record<FederatedConfig>);
  return decl.read(v);
}

ReadResult<WebConfig> WebConfig::deserialize(const toml::Value& v) {
  static const RecordDecl<WebConfig> decl = RecordDecl<WebConfig>("WebConfig")
                                                .key("auto_index", &WebConfig::auto_index, read::boolean)
                                                .key("content_dir", &WebConfig::content_dir, read::text);
  return decl.read(v);
}

ReadResult<ContextConfig> ContextConfig::deserialize(const toml::Value& v) {
  using C = ContextConfig;
  static const RecordDecl<C> decl = RecordDecl<C>("ContextConfig")
                                        .key("paths", &C::paths, read::list(read::text))
                                        .key("warm_interval", &C::warm_interval, read::u64)
                                        .key("warm_limit", &C::warm_limit, read::usize);
  return decl.read(v);
}

}  // namespace quorvane::config
