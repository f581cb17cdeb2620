#pragma once
// ProxyError: what went wrong in one upstream attempt. Its display text is what a failed
// coalescing leader hands its followers and what a cascade leg reports.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::proxy {

class ProxyError {
 public:
  enum class Kind : std::uint8_t {
    Network = 0,
    Upstream = 1,
    Parse = 2,
    Timeout = 3,
    NotConfigured = 4,
    Unavailable = 5,
    QueryTypeNotSupported = 6,
    EmbeddingRequired = 7,
    EmbeddingFailed = 8,
  };

  // Longest payload text kept: an upstream may answer megabytes of error page, and the
  // text travels to every coalesced follower. Cut on a UTF-8 boundary.
  static constexpr std::size_t kMaxTextBytes = 4096;

  static ProxyError network(std::string_view text) { return {Kind::Network, 0, text}; }
  static ProxyError upstream(std::uint16_t status, std::string_view message) {
    return {Kind::Upstream, status, message};
  }
  static ProxyError parse(std::string_view text) { return {Kind::Parse, 0, text}; }
  static ProxyError timeout() { return {Kind::Timeout, 0, {}}; }
  static ProxyError not_configured() { return {Kind::NotConfigured, 0, {}}; }
  static ProxyError unavailable(std::string_view text) { return {Kind::Unavailable, 0, text}; }
  static ProxyError query_type_not_supported(std::string_view text) {
    return {Kind::QueryTypeNotSupported, 0, text};
  }
  static ProxyError embedding_required(std::string_view text) {
    return {Kind::EmbeddingRequired, 0, text};
  }
  static ProxyError embedding_failed(std::string_view text) {
    return {Kind::EmbeddingFailed, 0, text};
  }

  ProxyError() = default;  // an empty Network error; exists for Result<void, ProxyError>

  Kind kind() const { return kind_; }
  // HTTP status of an Upstream error; 0 for every other kind.
  std::uint16_t status() const { return status_; }
  // The payload text (message of Upstream); empty for kinds without one.
  const std::string& text() const { return text_; }
  // The display text, e.g. "Upstream error 503: busy".
  std::string to_string() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  ProxyError(Kind k, std::uint16_t status, std::string_view text);

  Kind kind_ = Kind::Network;
  std::uint16_t status_ = 0;
  std::string text_;
};

// Longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view clip_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quorvane::proxy
