#pragma once
// "${NAME}" references: a text that as a whole names an environment variable stands for its value.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::config {

// The text itself when it is no reference; for a reference, the variable's value, or absent when
// the variable is unset, empty, not UTF-8, or its name could never be a variable's.
std::optional<std::string> resolve_env_ref(std::string_view text);

}  // namespace quorvane::config
