#pragma once
// Building blocks for the debug printing of configuration records: optional values print as
// absent, and credentials only as whether they are set.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane::config::debug {

inline constexpr const char* kRedacted = "<redacted>";

template <class T>
void field(std::ostream& os, const char* name, const T& value) {
  os << ' ' << name << '=' << value;
}
inline void field(std::ostream& os, const char* name, const std::string& value) {
  os << ' ' << name << "=\"" << value << '"';
}
inline void field(std::ostream& os, const char* name, bool value) {
  os << ' ' << name << '=' << (value ? "true" : "false");
}
inline void field(std::ostream& os, const char* name, const std::vector<std::string>& values) {
  os << ' ' << name << "=[";
  for (std::size_t i = 0; i < values.size(); ++i) os << (i ? ", \"" : "\"") << values[i] << '"';
  os << ']';
}
template <class T>
void field(std::ostream& os, const char* name, const std::optional<T>& value) {
  if (value) field(os, name, *value);
}
// A URL with any user-info (credentials before '@' in the authority) masked.
inline std::string without_userinfo(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + kRedacted + url.substr(at);
}
inline void url(std::ostream& os, const char* name, const std::optional<std::string>& value) {
  if (value) field(os, name, without_userinfo(*value));
}
template <class T>
void secret(std::ostream& os, const char* name, const std::optional<T>& value) {
  if (value) os << ' ' << name << '=' << kRedacted;
}
inline void secret(std::ostream& os, const char* name, const std::string&) {
  os << ' ' << name << '=' << kRedacted;
}

}  // namespace quorvane::config::debug
