#pragma once
// The `max_memory` text grammar: a byte count, optionally with a "kib", "mib" or "gib" suffix.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::py {

// nullopt when the text is outside the grammar.
std::optional<std::uint64_t> parse_memory_text(std::string_view text);

}  // namespace quorvane::py
