#pragma once
// [proxy.cdc] and [proxy.peer]: the switches and size of the change bus, the node id stamped on
// change events, and the peer settings the engine keeps. Nothing in the engine connects to peers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/record_reader.h"

namespace quorvane::config {

struct CdcConfig {
  static constexpr std::size_t kDefaultBufferSize = 10000;
  // The bus keeps every slot allocated for its whole life, so an absurd size would exhaust memory
  // at start-up rather than fail cleanly; a power of two, as the bus rounds up to one anyway.
  static constexpr std::size_t kMaxBufferSize = std::size_t{1} << 20;

  std::optional<bool> enabled;             // only an explicit true counts
  std::optional<std::size_t> buffer_size;  // events; absent: kDefaultBufferSize

  bool operator==(const CdcConfig&) const = default;

  static ReadResult<CdcConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
  std::size_t effective_buffer_size() const { return buffer_size.value_or(kDefaultBufferSize); }
};

struct PeerConfig {
  std::optional<bool> enabled;  // only an explicit true counts
  std::optional<std::string> node_id;
  std::vector<std::string> peers;
  std::optional<std::uint64_t> reconnect_interval_ms;
  std::optional<std::uint64_t> fetch_wait_timeout_ms;
  std::optional<bool> snapshot_on_join;
  std::optional<double> ready_threshold;
  std::optional<std::size_t> snapshot_batch_size;
  std::optional<std::string> shared_secret;  // never printed; may be a "${NAME}" reference

  bool operator==(const PeerConfig&) const = default;

  static ReadResult<PeerConfig> deserialize(const toml::Value& v);
};

// The shared secret as configured, without the secret itself.
std::ostream& operator<<(std::ostream& os, const PeerConfig& peer);

// The change bus exists when either switch is explicitly on.
bool change_bus_enabled(const CdcConfig& cdc, const PeerConfig& peer);

// The node id: `node_id` as written (empty too); else `hostname` when given and valid UTF-8 (empty
// too); else "node-{pid}".
std::string derive_node_id(const PeerConfig& peer, const char* hostname, long pid);
// The same, from this process's HOSTNAME and id.
std::string derive_node_id(const PeerConfig& peer);

// The written secret trimmed of white space and resolved as a "${NAME}" reference. Failures:
// "peer.shared_secret must not be empty when set" and
// "peer.shared_secret references undefined env var: {reference}".
Result<std::string, std::string> resolve_shared_secret(std::string_view written);

}  // namespace quorvane::config
