/*
 * Maps gRPC status codes to HTTP-like codes through a fixed table, and formats SdkError as text.
 */
#include "sdk/client/sdk_error.h"

#include <array>

namespace quorvane::sdk {

std::uint16_t http_code_for(int grpc_code) {
  // ALREADY_EXISTS and UNIMPLEMENTED deliberately stay 500.
  static constexpr std::array<std::uint16_t, 17> kTable = {
      200, 500, 500, 400, 504, 404, 500, 403, 429, 500, 500, 500, 500, 500, 503, 500, 401,
  };
  // Codes outside the table, negative or above 16, fall back to 500; for example, 42 gives 500.
  if (grpc_code < 0 || grpc_code >= static_cast<int>(kTable.size())) return 500;
  return kTable[static_cast<std::size_t>(grpc_code)];
}

SdkError SdkError::from_status(const GrpcStatus& status) {
  return {Kind::Status, http_code_for(static_cast<int>(status.code)), status.message};
}

std::string SdkError::to_string() const {
  switch (kind) {
    // A Status error with code 404 and message "x" reads "404: x".
    case Kind::Status: return std::to_string(code) + ": " + message;
    case Kind::Timeout: return "Request timed out";
    default: return message;
  }
}

}  // namespace quorvane::sdk
