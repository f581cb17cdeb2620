#pragma once
// SdkClient: one lazily connecting gRPC channel to a quorvane.v1 service and the four
// service stubs over it. Immutable once created and shared by every call in flight.
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sdk/client/sdk_config.h"
#include "sdk/client/sdk_error.h"

namespace quorvane::sdk {

// A stub of one service: cheap to copy; every copy shares the client's channel.
struct ServiceStub {
  std::shared_ptr<grpc::GenericStub> generic;
  std::string_view service;  // "quorvane.v1.SearchService", ...
};

class SdkClient {
 public:
  // Checks the endpoint URL ("invalid endpoint: invalid URI") and creates the channel
  // without touching the network.
  static Result<std::shared_ptr<const SdkClient>, SdkError> create(SdkConfig config);

  const SdkConfig& config() const { return config_; }
  ServiceStub search_stub() const { return search_; }
  ServiceStub admin_stub() const { return admin_; }
  ServiceStub observability_stub() const { return observability_; }
  ServiceStub context_stub() const { return context_; }
  grpc::Channel& channel() const { return *channel_; }

  // The x-api-key value when the configured key can travel as metadata: every byte
  // printable ASCII. Other keys are not sent at all.
  const std::optional<std::string>& api_key_header() const { return api_key_header_; }

 private:
  SdkClient() = default;

  ServiceStub search_;
  ServiceStub admin_;
  ServiceStub observability_;
  ServiceStub context_;
  std::shared_ptr<grpc::Channel> channel_;
  SdkConfig config_;
  std::optional<std::string> api_key_header_;
};

// Whether a key can be sent as the x-api-key metadata value.
bool usable_api_key(std::string_view key);

}  // namespace quorvane::sdk
