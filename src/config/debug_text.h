#pragma once
// Building blocks for the debug printing of configuration records: optional values print as
// absent, and credentials only as whether they are set.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/redact.h"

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
inline void url(std::ostream& os, const char* name, const std::optional<std::string>& value) {
  if (value) field(os, name, redact_url(*value));
}
template <class T>
void secret(std::ostream& os, const char* name, const std::optional<T>& value) {
  if (value) os << ' ' << name << '=' << kRedacted;
}
inline void secret(std::ostream& os, const char* name, const std::string&) {
  os << ' ' << name << '=' << kRedacted;
}

// The embedder settings every embedder record carries, whichever table it came from.
template <class E>
void embedder_fields(std::ostream& os, const E& e) {
  field(os, "provider", e.provider);
  field(os, "model", e.model);
  secret(os, "api_key", e.api_key);
  url(os, "base_url", e.base_url);
  field(os, "batch_size", e.batch_size);
}

}  // namespace quorvane::config::debug
