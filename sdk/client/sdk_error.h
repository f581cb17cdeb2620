#pragma once
// SdkError: the one error of every client operation. Failed calls are always the Status kind,
// carrying an HTTP-like code derived from the gRPC status code.
#include <cstdint>
#include <string>

namespace quorvane::sdk {

// gRPC status codes as the SDK relies on them.
enum class GrpcCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct GrpcStatus {
  GrpcCode code = GrpcCode::Ok;
  std::string message;
};

// The HTTP-like code of a gRPC status code; codes outside 0..16 count as UNKNOWN.
std::uint16_t http_code_for(int grpc_code);

struct SdkError {
  enum class Kind { Connection, Status, InvalidArgument, Timeout };

  Kind kind = Kind::Status;
  std::uint16_t code = 0;  // Status kind only
  std::string message;     // empty for Timeout

  static SdkError connection(std::string message) { return {Kind::Connection, 0, std::move(message)}; }
  static SdkError from_status(const GrpcStatus& status);

  // "{code}: {message}" for the Status kind, the message otherwise; "Request timed out" for Timeout.
  std::string to_string() const;
};

}  // namespace quorvane::sdk
