/*
 * Implements the search calls as unary calls on the search stub. Each builds its request record
 * from the arguments and returns either the decoded reply or an SdkError.
 */
#include "sdk/client/search.h"

namespace quorvane::sdk::search {

Result<QueryResponse, SdkError> query(const SdkClient& client, std::string_view q, std::uint32_t top_k,
                                      const CallOptions& options) {
  return unary_call<QueryResponse>(client, client.search_stub(), "Query", QueryRequest{std::string(q), top_k},
                                   options);
}

Result<BatchQueryResponse, SdkError> batch_query(const SdkClient& client, const std::vector<std::string>& queries,
                                                 const CallOptions& options) {
  // queries is copied into the request because it is taken by const reference. An empty list is
  // passed on unchecked.
  return unary_call<BatchQueryResponse>(client, client.search_stub(), "BatchQuery", BatchQueryRequest{queries},
                                        options);
}

Result<FederatedQueryResponse, SdkError> federated_query(const SdkClient& client, std::string_view q,
                                                         std::vector<SearchResult> local_results,
                                                         std::uint32_t top_k, const CallOptions& options) {
  // local_results is moved into the request, and top_k goes through as given, zero included.
  return unary_call<FederatedQueryResponse>(client, client.search_stub(), "FederatedQuery",
                                            FederatedQueryRequest{std::string(q), std::move(local_results), top_k},
                                            options);
}

}  // namespace quorvane::sdk::search
