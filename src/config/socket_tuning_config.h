#pragma once
// [proxy.socket_tuning]: socket settings with reader defaults. Only the backlog is checked (with
// the [proxy] keys); the engine keeps `tcp_nodelay` and `reuse_port` and sets no socket from the rest.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "config/record_reader.h"

namespace quorvane::config {

struct SocketTuningConfig {
  static constexpr std::uint32_t kMaxListenBacklog = 65535;

  bool tcp_nodelay = true;
  std::uint64_t tcp_keepalive_secs = 60;
  std::uint64_t tcp_keepalive_interval = 15;
  std::uint32_t tcp_keepalive_probes = 5;
  std::uint32_t listen_backlog = 4096;
  std::optional<std::size_t> send_buffer_size;
  std::optional<std::size_t> recv_buffer_size;
  std::int32_t defer_accept_secs = 5;
  std::uint32_t user_timeout_ms = 30000;
  bool reuse_port = true;
  std::uint64_t upstream_pool_idle_timeout_secs = 90;
  std::size_t upstream_pool_max_idle = 32;

  bool operator==(const SocketTuningConfig&) const = default;

  static ReadResult<SocketTuningConfig> deserialize(const toml::Value& v);
};

}  // namespace quorvane::config
