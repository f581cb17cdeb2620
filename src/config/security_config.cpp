/*
 * Reads [proxy.security] and its advanced table into SecurityConfig through declarative key
 * tables, checks the values read, and prints the record for diagnostics. deserialize maps each
 * TOML key to a member and a reader; validate runs afterwards on the filled record and reports
 * only the first failure. The one set of signature-algorithm words serves both validate's
 * membership test and its error message, so the accepted words and the listed ones come from one
 * place.
 */
#include "config/security_config.h"

#include "config/debug_text.h"

namespace quorvane::config {

const WordSet<SignatureAlgorithm>& signature_algorithms() {
  // A function-local static: it is built once, on the first call, and the same set is returned by
  // reference on every call.
  static const WordSet<SignatureAlgorithm> words{{"hmac-sha256", SignatureAlgorithm::HmacSha256},
                                                 {"blake3", SignatureAlgorithm::Blake3}};
  return words;
}

ReadResult<AdvancedSecurityConfig> AdvancedSecurityConfig::deserialize(const toml::Value& v) {
  using A = AdvancedSecurityConfig;
  // The declaration is static, so the key table is built once and reused by every read; each entry
  // ties a key name to a member pointer and the reader for that member's type.
  static const RecordDecl<A> decl = RecordDecl<A>("AdvancedSecurityConfig")
                                        .key("enabled", &A::enabled, read::boolean)
                                        .key("signature_algorithm", &A::signature_algorithm, read::text)
                                        .key("tls_pinning", &A::tls_pinning, read::boolean)
                                        .key("replay_detection", &A::replay_detection, read::boolean)
                                        .key("replay_window_seconds", &A::replay_window_seconds, read::u64);
  return decl.read(v);
}

ReadResult<SecurityConfig> SecurityConfig::deserialize(const toml::Value& v) {
  using S = SecurityConfig;
  static const RecordDecl<S> decl = RecordDecl<S>("SecurityConfig")
                                        .key("api_key", &S::api_key, read::text)
                                        .key("rate_limit", &S::rate_limit, read::record<ProxyRateLimitConfig>)
                                        .key("advanced", &S::advanced, read::record<AdvancedSecurityConfig>);
  return decl.read(v);
}

// Checks run in this order and stop at the first failure, so an empty api_key is reported even
// when the algorithm word is also wrong. Absent values pass every check.
std::optional<std::string> SecurityConfig::validate() const {
  if (api_key && api_key->empty()) return std::string("security.api_key must not be empty");
  if (advanced.signature_algorithm && !signature_algorithms().contains(*advanced.signature_algorithm)) {
    return "advanced.signature_algorithm '" + *advanced.signature_algorithm +
           "' invalid, expected one of: " + signature_algorithms().joined();
  }
  if (advanced.replay_window_seconds && *advanced.replay_window_seconds == 0) {
    return std::string("advanced.replay_window_seconds must be > 0");
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const SecurityConfig& s) {
  os << "SecurityConfig {";
  // The API key goes through debug::secret, while every other field uses debug::field.
  debug::secret(os, "api_key", s.api_key);
  os << " rate_limit {";
  debug::field(os, "enabled", s.rate_limit.enabled);
  debug::field(os, "requests_per_second", s.rate_limit.requests_per_second);
  debug::field(os, "burst_size", s.rate_limit.burst_size);
  os << " } advanced {";
  debug::field(os, "enabled", s.advanced.enabled);
  debug::field(os, "signature_algorithm", s.advanced.signature_algorithm);
  debug::field(os, "tls_pinning", s.advanced.tls_pinning);
  debug::field(os, "replay_detection", s.advanced.replay_detection);
  debug::field(os, "replay_window_seconds", s.advanced.replay_window_seconds);
  return os << " } }";
}

}  // namespace quorvane::config
