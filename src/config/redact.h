#pragma once
// Keeps credentials written into URLs out of messages.
#include <string>
#include <string_view>

namespace quorvane::config {

// The URL as written, except that user-info before an "@" in its authority becomes "***".
std::string redact_url(std::string_view url);

}  // namespace quorvane::config
