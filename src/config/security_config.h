#pragma once
// [proxy.security] with [proxy.security.advanced] and [proxy.security.rate_limit]: read and
// checked so that a wrong value stops loading; nothing in the engine acts on them.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "config/rate_limit_config.h"
#include "config/record_reader.h"
#include "config/words.h"

namespace quorvane::config {

enum class SignatureAlgorithm : std::uint8_t { HmacSha256, Blake3 };

// "hmac-sha256", "blake3": exact words, in the order messages list them.
const WordSet<SignatureAlgorithm>& signature_algorithms();

struct AdvancedSecurityConfig {
  std::optional<bool> enabled;  // does not switch the checks off
  std::optional<std::string> signature_algorithm;  // word of SignatureAlgorithm
  std::optional<bool> tls_pinning;
  std::optional<bool> replay_detection;
  std::optional<std::uint64_t> replay_window_seconds;

  bool operator==(const AdvancedSecurityConfig&) const = default;

  static ReadResult<AdvancedSecurityConfig> deserialize(const toml::Value& v);
};

struct SecurityConfig {
  std::optional<std::string> api_key;  // never printed; taken as written, no "${NAME}" resolution
  ProxyRateLimitConfig rate_limit;     // read only: neither checked nor used
  AdvancedSecurityConfig advanced;

  bool operator==(const SecurityConfig&) const = default;

  static ReadResult<SecurityConfig> deserialize(const toml::Value& v);

  // Nothing when the record passes, else the message of the first failing check.
  std::optional<std::string> validate() const;
};

// The record as configured, without the API key itself.
std::ostream& operator<<(std::ostream& os, const SecurityConfig& security);

}  // namespace quorvane::config
