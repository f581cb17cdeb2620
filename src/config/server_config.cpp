/*
 * Reads the [server] table's two listening addresses as text, through a key table built once on
 * the first call.
 */
#include "config/server_config.h"

namespace quorvane::config {

ReadResult<ServerConfig> ServerConfig::deserialize(const toml::Value& v) {
  static const RecordDecl<ServerConfig> decl = RecordDecl<ServerConfig>("ServerConfig")
                                                   .key("listen", &ServerConfig::listen, read::text)
                                                   .key("http_listen", &ServerConfig::http_listen, read::text);
  return decl.read(v);
}

}  // namespace quorvane::config
