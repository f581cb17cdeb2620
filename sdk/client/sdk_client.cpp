#include "sdk/client/sdk_client.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "sdk/client/endpoint.h"

namespace quorvane::sdk {
namespace {

// Each received message is limited to this many bytes, unary replies and stream entries alike.
constexpr int kMaxReceivedMessage = 4194304;

std::string system_root_certificates() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!pem.empty()) return pem;
  }
  return {};  // the transport's own default roots
}

// Nothing of the system logs: the transport's own diagnostics to stderr are switched off.
void silence_transport_log() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
}

}  // namespace

bool usable_api_key(std::string_view key) {
  // The transport refuses (and aborts on) metadata values outside printable ASCII, so such
  // a key is left off rather than risking the process.
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<std::shared_ptr<const SdkClient>, SdkError> SdkClient::create(SdkConfig config) {
  silence_transport_log();
  auto endpoint = parse_endpoint(config.grpc_url);
  if (!endpoint) return err(SdkError::connection("invalid endpoint: " + endpoint.error()));

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceivedMessage);
  args.SetMaxSendMessageSize(-1);
  // Requests go uncompressed and no compressed reply encoding is offered.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // Nothing is retried, not even transparently, and the gRPC channel ignores HTTP proxies.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // After a failed connection the next call should try again soon rather than fail fast
  // for the transport's default back-off of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Each client owns its own connection instead of sharing one with other clients.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint->tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = system_root_certificates();
    creds = grpc::SslCredentials(ssl);
  } else {
    // The API key then travels in clear; https:// endpoints get TLS.
    creds = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(endpoint->target, creds, args);

  std::shared_ptr<SdkClient> client(new SdkClient());
  auto stub = [&](std::string_view service) {
    return ServiceStub{std::make_shared<grpc::GenericStub>(channel), service};
  };
  client->search_ = stub("quorvane.v1.SearchService");
  client->admin_ = stub("quorvane.v1.AdminService");
  client->observability_ = stub("quorvane.v1.ObservabilityService");
  client->context_ = stub("quorvane.v1.ContextService");
  client->channel_ = std::move(channel);
  if (config.api_key && usable_api_key(*config.api_key)) client->api_key_header_ = config.api_key;
  client->config_ = std::move(config);
  return std::shared_ptr<const SdkClient>(std::move(client));
}

}  // namespace quorvane::sdk
