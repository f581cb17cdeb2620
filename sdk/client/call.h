#pragma once
// The one call procedure every operation follows: x-api-key metadata, one request message,
// the time limit up to the reply's head (no deadline is sent), reply messages handed to a
// sink as they arrive, and the final status. Calls block the calling thread; any thread may
// make them, and a CallCanceller lets another thread abandon one.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sdk/client/sdk_client.h"
#include "sdk/client/sdk_error.h"
#include "sdk/client/wire.h"

namespace quorvane::sdk {

// Abandons a call from another thread. One canceller serves one call at a time; cancelling
// before the call starts makes it end at once.
class CallCanceller {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class CallRegistration;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> on_cancel_;  // set while a call runs
};

struct CallOptions {
  std::shared_ptr<CallCanceller> canceller;
};

// Receives each reply message; a status returned ends the call with it.
using MessageSink = std::function<std::optional<GrpcStatus>(std::string message)>;

// Sends `request` on "/<service>/<method>" and feeds every reply message to `sink`.
// Returns the call's final status (OK when it completed normally).
GrpcStatus invoke(const SdkClient& client, const ServiceStub& stub, std::string_view method,
                  std::string_view request, const MessageSink& sink, const CallOptions& options = {});

// A unary call: the first reply message decoded as Reply; later ones are discarded.
template <class Reply, class Request>
Result<Reply, SdkError> unary_call(const SdkClient& client, const ServiceStub& stub, std::string_view method,
                                   const Request& request, const CallOptions& options) {
  std::optional<Reply> reply;
  const MessageSink sink = [&](std::string message) -> std::optional<GrpcStatus> {
    if (reply) return std::nullopt;
    auto decoded = wire::decode<Reply>(message);
    if (!decoded) return GrpcStatus{GrpcCode::Internal, decoded.error().to_string()};
    reply = std::move(decoded).value();
    return std::nullopt;
  };
  GrpcStatus status = invoke(client, stub, method, wire::encode(request), sink, options);
  if (status.code != GrpcCode::Ok) return err(SdkError::from_status(status));
  if (!reply) return err(SdkError::from_status({GrpcCode::Internal, "Missing response message."}));
  return std::move(*reply);
}

// A server-streaming call: every reply message decoded as Entry, in order; the first
// failure discards what was read.
template <class Entry, class Request>
Result<std::vector<Entry>, SdkError> streaming_call(const SdkClient& client, const ServiceStub& stub,
                                                    std::string_view method, const Request& request,
                                                    const CallOptions& options) {
  std::vector<Entry> entries;
  const MessageSink sink = [&](std::string message) -> std::optional<GrpcStatus> {
    auto decoded = wire::decode<Entry>(message);
    if (!decoded) return GrpcStatus{GrpcCode::Internal, decoded.error().to_string()};
    entries.push_back(std::move(decoded).value());
    return std::nullopt;
  };
  GrpcStatus status = invoke(client, stub, method, wire::encode(request), sink, options);
  if (status.code != GrpcCode::Ok) return err(SdkError::from_status(status));
  return entries;
}

}  // namespace quorvane::sdk
