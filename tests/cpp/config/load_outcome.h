#pragma once
// Test helper: what loading a file's contents comes to, in one line.
#include <string>

#include "config/load.h"

namespace quorvane::config::testing {

// "<ok>", the validation or IO text, or, for reading failures, only the message line under the
// excerpt, so table cases stay about the rule they test.
inline std::string load_outcome(const std::string& text) {
  auto r = load_config_text(text);
  if (r.ok()) return "<ok>";
  const auto& e = r.error();
  if (e.kind != CoreError::Kind::TomlParse) return e.text();
  std::string d = e.detail;
  if (!d.empty() && d.back() == '\n') d.pop_back();
  return d.substr(d.rfind('\n') + 1);
}

}  // namespace quorvane::config::testing
