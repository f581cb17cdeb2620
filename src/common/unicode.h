#pragma once
// Unicode text helpers shared by configuration words and cache keys: the White_Space
// property, full (context-sensitive) lower-casing and trimming. Input is UTF-8; invalid
// sequences are treated as U+FFFD.
#include <string>
#include <string_view>

#include "common/body.h"

namespace quorvane::unicode {

bool is_white_space(char32_t cp);
// Full Unicode lower-casing (multi-character mappings and final sigma included).
std::string to_lower(std::string_view utf8);
// Removes leading and trailing White_Space code points.
std::string_view trim(std::string_view utf8);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// The same, keeping the bytes themselves (no copy) when they are valid UTF-8 already.
Body to_utf8_lossy(Body&& bytes);
bool is_ascii(std::string_view s);
// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace quorvane::unicode
