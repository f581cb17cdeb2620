#pragma once
// Keeps configured credentials out of reading errors: a rendered error quotes a line of the
// file, and that line may carry an API key, a shared secret or a URL with user-info.
#include <string>
#include <string_view>

#include "config/toml.h"

namespace quorvane::config {

// Masks, in `text`, every credential that the parsed document holds (values of `api_key` and
// `shared_secret` keys at any depth, user-info of any URL) as it is written in `document`,
// and then whatever the line rules of mask_credential_lines catch. Each masked character
// becomes one '*', so the caret under a quoted line stays aligned.
std::string mask_configured_secrets(std::string text, std::string_view document, const toml::Value& root);

// For text about a document that could not be parsed: masks the value after an `api_key` or
// `shared_secret` key and the user-info of URLs, line by line.
std::string mask_credential_lines(std::string text);

}  // namespace quorvane::config
