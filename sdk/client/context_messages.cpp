/*
 * Builds the wire field tables for the context-service records. Each spec() pairs every member
 * with its field number and name. Both the field array and the MessageSpec are function-local
 * statics, so each table is built once, on the first call, and the returned reference stays valid
 * for the life of the program.
 */
#include "sdk/client/context_messages.h"

namespace quorvane::sdk {

using wire::field;
using wire::FieldSpec;
using wire::MessageSpec;

const MessageSpec& ContextIdRequest::spec() {
  // One table serves all three request aliases, because they are the same type.
  static const FieldSpec f[] = {field<&ContextIdRequest::context_id>(1, "context_id")};
  static const MessageSpec s{"ContextIdRequest", f};
  return s;
}

const MessageSpec& ContextInfo::spec() {
  using M = ContextInfo;
  // Field numbers run from 1 in member order; changing a number changes which field is written and
  // read on the wire.
  static const FieldSpec f[] = {
      field<&M::id>(1, "id"),
      field<&M::created_at_ms>(2, "created_at_ms"),
      field<&M::last_accessed_ms>(3, "last_accessed_ms"),
      field<&M::hits>(4, "hits"),
      field<&M::misses>(5, "misses"),
  };
  static const MessageSpec s{"ContextInfo", f};
  return s;
}

const MessageSpec& ContextStats::spec() {
  using M = ContextStats;
  static const FieldSpec f[] = {
      field<&M::context_id>(1, "context_id"),
      field<&M::cache_entries>(2, "cache_entries"),
      field<&M::hits>(3, "hits"),
      field<&M::misses>(4, "misses"),
      field<&M::hit_rate>(5, "hit_rate"),
  };
  static const MessageSpec s{"ContextStats", f};
  return s;
}

const MessageSpec& ListContextsResponse::spec() {
  using M = ListContextsResponse;
  static const FieldSpec f[] = {field<&M::contexts>(1, "contexts"), field<&M::current>(2, "current")};
  static const MessageSpec s{"ListContextsResponse", f};
  return s;
}

const MessageSpec& CreateContextResponse::spec() {
  using M = CreateContextResponse;
  static const FieldSpec f[] = {field<&M::context_id>(1, "context_id"), field<&M::message>(2, "message")};
  static const MessageSpec s{"CreateContextResponse", f};
  return s;
}

const MessageSpec& SwitchContextResponse::spec() {
  using M = SwitchContextResponse;
  static const FieldSpec f[] = {
      field<&M::previous>(1, "previous"),
      field<&M::current>(2, "current"),
      field<&M::message>(3, "message"),
  };
  static const MessageSpec s{"SwitchContextResponse", f};
  return s;
}

}  // namespace quorvane::sdk
