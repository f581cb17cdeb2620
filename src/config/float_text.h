#pragma once
// Prints floats for configuration messages: the shortest decimal text that reads back as the
// same value, never in exponent form ("0.85", "1.5", "1", "-0", "NaN", "inf", "-inf").
#include <string>

namespace quorvane::config {

std::string format_shortest(float value);
std::string format_shortest(double value);

}  // namespace quorvane::config
