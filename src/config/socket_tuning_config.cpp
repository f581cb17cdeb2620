/*
 * Reads [proxy.socket_tuning] through a key table built once on the first call, with one entry per
 * member. Each reader matches its member's type: u64, u32 and usize for the unsigned fields, i32
 * for defer_accept_secs, the only signed one, and boolean for the two switches.
 */
#include "config/socket_tuning_config.h"

namespace quorvane::config {

ReadResult<SocketTuningConfig> SocketTuningConfig::deserialize(const toml::Value& v) {
  using S = SocketTuningConfig;
  static const RecordDecl<S> decl =
      RecordDecl<S>("SocketTuningConfig")
          .key("tcp_nodelay", &S::tcp_nodelay, read::boolean)
          .key("tcp_keepalive_secs", &S::tcp_keepalive_secs, read::u64)
          .key("tcp_keepalive_interval", &S::tcp_keepalive_interval, read::u64)
          .key("tcp_keepalive_probes", &S::tcp_keepalive_probes, read::u32)
          .key("listen_backlog", &S::listen_backlog, read::u32)
          .key("send_buffer_size", &S::send_buffer_size, read::usize)
          .key("recv_buffer_size", &S::recv_buffer_size, read::usize)
          .key("defer_accept_secs", &S::defer_accept_secs, read::i32)
          .key("user_timeout_ms", &S::user_timeout_ms, read::u32)
          .key("reuse_port", &S::reuse_port, read::boolean)
          .key("upstream_pool_idle_timeout_secs", &S::upstream_pool_idle_timeout_secs, read::u64)
          .key("upstream_pool_max_idle", &S::upstream_pool_max_idle, read::usize);
  return decl.read(v);
}

}  // namespace quorvane::config
