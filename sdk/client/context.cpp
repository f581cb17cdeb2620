/*
 * Each ContextService call wraps its arguments in the matching request record, or wire::Empty for
 * the two calls without arguments. It hands that record, the method name and the client's context
 * stub to unary_call, and returns that call's Result unchanged.
 */
#include "sdk/client/context.h"

namespace quorvane::sdk::context {

Result<ListContextsResponse, SdkError> list_contexts(const SdkClient& client, const CallOptions& options) {
  return unary_call<ListContextsResponse>(client, client.context_stub(), "ListContexts", wire::Empty{}, options);
}

Result<ContextInfo, SdkError> get_current_context(const SdkClient& client, const CallOptions& options) {
  return unary_call<ContextInfo>(client, client.context_stub(), "GetCurrentContext", wire::Empty{}, options);
}

Result<SwitchContextResponse, SdkError> switch_context(const SdkClient& client, std::string_view context_id,
                                                       const CallOptions& options) {
  // The id is copied into an owned string because the request record holds std::string. An empty
  // id is passed on without any check here.
  return unary_call<SwitchContextResponse>(client, client.context_stub(), "SwitchContext",
                                           SwitchContextRequest{std::string(context_id)}, options);
}

Result<CreateContextResponse, SdkError> create_context(const SdkClient& client, std::string_view context_id,
                                                       const CallOptions& options) {
  return unary_call<CreateContextResponse>(client, client.context_stub(), "CreateContext",
                                           CreateContextRequest{std::string(context_id)}, options);
}

Result<ContextStats, SdkError> get_context_stats(const SdkClient& client, std::string_view context_id,
                                                 const CallOptions& options) {
  // GetContextStats sends the id in the same one-field request type that SwitchContext and
  // CreateContext use.
  return unary_call<ContextStats>(client, client.context_stub(), "GetContextStats",
                                  GetContextStatsRequest{std::string(context_id)}, options);
}

}  // namespace quorvane::sdk::context
