#include "config/float_text.h"

#include <charconv>
#include <cmath>

namespace quorvane::config {
namespace {

template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip text; the largest double
  // written out in full needs 309 digits plus sign.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string format_shortest(float value) { return shortest(value); }
std::string format_shortest(double value) { return shortest(value); }

}  // namespace quorvane::config
