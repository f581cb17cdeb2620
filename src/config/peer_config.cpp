/*
 * Reads the [proxy.cdc] and [proxy.peer] tables through declarative RecordDecl readers. It checks
 * the change-bus size and derives the runtime values the engine takes from these tables: whether
 * the bus runs, the node id and the resolved shared secret. Each reader is built on first call and
 * reused. derive_node_id has a form that takes the hostname and pid as arguments, and a wrapper
 * that reads both from the running process.
 */
#include "config/peer_config.h"

#include <unistd.h>

#include <cstdlib>

#include "common/unicode.h"
#include "config/debug_text.h"
#include "config/env_ref.h"

namespace quorvane::config {

ReadResult<CdcConfig> CdcConfig::deserialize(const toml::Value& v) {
  // Static local: the key table is built on the first call only and shared by every later read.
  static const RecordDecl<CdcConfig> decl = RecordDecl<CdcConfig>("CdcConfig")
                                                .key("enabled", &CdcConfig::enabled, read::boolean)
                                                .key("buffer_size", &CdcConfig::buffer_size, read::usize);
  return decl.read(v);
}

std::optional<std::string> CdcConfig::validate() const {
  // An absent size passes; effective_buffer_size then supplies kDefaultBufferSize.
  if (!buffer_size) return std::nullopt;
  if (*buffer_size == 0) return std::string("cdc.buffer_size must be > 0");
  // Example: 1048576 (kMaxBufferSize) passes, while 1048577 fails with both numbers in the
  // message.
  if (*buffer_size > kMaxBufferSize) {
    return "cdc.buffer_size must be <= " + std::to_string(kMaxBufferSize) + ", got " + std::to_string(*buffer_size);
  }
  return std::nullopt;
}

ReadResult<PeerConfig> PeerConfig::deserialize(const toml::Value& v) {
  using P = PeerConfig;
  static const RecordDecl<P> decl = RecordDecl<P>("PeerConfig")
                                        .key("enabled", &P::enabled, read::boolean)
                                        .key("node_id", &P::node_id, read::text)
                                        .key("peers", &P::peers, read::list(read::text))
                                        .key("reconnect_interval_ms", &P::reconnect_interval_ms, read::u64)
                                        .key("fetch_wait_timeout_ms", &P::fetch_wait_timeout_ms, read::u64)
                                        .key("snapshot_on_join", &P::snapshot_on_join, read::boolean)
                                        .key("ready_threshold", &P::ready_threshold, read::f64)
                                        .key("snapshot_batch_size", &P::snapshot_batch_size, read::usize)
                                        .key("shared_secret", &P::shared_secret, read::text);
  return decl.read(v);
}

std::ostream& operator<<(std::ostream& os, const PeerConfig& p) {
  os << "PeerConfig {";
  debug::field(os, "enabled", p.enabled);
  debug::field(os, "node_id", p.node_id);
  debug::field(os, "peers", p.peers);
  debug::field(os, "reconnect_interval_ms", p.reconnect_interval_ms);
  debug::field(os, "fetch_wait_timeout_ms", p.fetch_wait_timeout_ms);
  debug::field(os, "snapshot_on_join", p.snapshot_on_join);
  debug::field(os, "ready_threshold", p.ready_threshold);
  debug::field(os, "snapshot_batch_size", p.snapshot_batch_size);
  debug::secret(os, "shared_secret", p.shared_secret);
  return os << " }";
}

bool change_bus_enabled(const CdcConfig& cdc, const PeerConfig& peer) {
  // Either table alone turns the bus on, and an absent switch counts as off.
  return cdc.enabled.value_or(false) || peer.enabled.value_or(false);
}

std::string derive_node_id(const PeerConfig& peer, const char* hostname, long pid) {
  if (peer.node_id) return *peer.node_id;
  // A null hostname, as when HOSTNAME is unset, skips straight to the pid form.
  if (hostname != nullptr) {
    std::string_view h(hostname);
    // The lossy conversion equals its input only when no bytes had to be replaced, so this serves
    // as the UTF-8 test; a hostname with an invalid byte falls through to the pid form.
    if (unicode::to_utf8_lossy(h) == h) return std::string(h);
  }
  // Example: pid 4242 gives "node-4242".
  return "node-" + std::to_string(pid);
}

std::string derive_node_id(const PeerConfig& peer) {
  return derive_node_id(peer, std::getenv("HOSTNAME"), static_cast<long>(::getpid()));
}

Result<std::string, std::string> resolve_shared_secret(std::string_view written) {
  // Trimming comes before the emptiness check, so a secret of only spaces counts as empty.
  const std::string_view trimmed = unicode::trim(written);
  if (trimmed.empty()) return err(std::string("peer.shared_secret must not be empty when set"));
  auto resolved = resolve_env_ref(trimmed);
  // Only a reference can fail to resolve, so the inserted text is the reference, never a secret.
  if (!resolved) return err("peer.shared_secret references undefined env var: " + std::string(trimmed));
  return std::move(*resolved);
}

}  // namespace quorvane::config
