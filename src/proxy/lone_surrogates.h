#pragma once
// Lone UTF-16 surrogate escapes in JSON text from a backend. Both JSON parsers refuse a text that
// has one ("\ud800", or a low half before its high half), which would fail a whole answer for one
// stray character, even under a key the reader skips. Readers parse as is first and mend only a
// refused text, so an answer without them pays nothing.
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::proxy {

// `json_text` with every `\uXXXX` escape of a lone surrogate inside a string replaced by
// `\ufffd` (a high half not followed by a low half's escape, or a low half not preceded by a
// high half's), or nothing when it has none. Pairs in order are kept: they spell one character.
// The replacement has the escape's length, so offsets into the text stay the same.
std::optional<std::string> mend_lone_surrogates(std::string_view json_text);

}  // namespace quorvane::proxy
