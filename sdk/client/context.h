/*
 * Declares the blocking context-service calls. Each takes the shared SdkClient and optional
 * per-call options, and returns either the decoded reply record or an SdkError.
 */
#pragma once
// The calls of quorvane.v1.ContextService. Each blocks until the reply (or failure) arrives.
#include <string_view>

#include "common/result.h"
#include "sdk/client/call.h"
#include "sdk/client/context_messages.h"

namespace quorvane::sdk::context {

Result<ListContextsResponse, SdkError> list_contexts(const SdkClient& client, const CallOptions& options = {});
Result<ContextInfo, SdkError> get_current_context(const SdkClient& client, const CallOptions& options = {});
// context_id is only borrowed for the duration of the call; the implementation copies it into the
// request before calling unary_call.
Result<SwitchContextResponse, SdkError> switch_context(const SdkClient& client, std::string_view context_id,
                                                       const CallOptions& options = {});
Result<CreateContextResponse, SdkError> create_context(const SdkClient& client, std::string_view context_id,
                                                       const CallOptions& options = {});
Result<ContextStats, SdkError> get_context_stats(const SdkClient& client, std::string_view context_id,
                                                 const CallOptions& options = {});

}  // namespace quorvane::sdk::context
